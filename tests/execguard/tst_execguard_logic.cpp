// The exec guard's messages, its decisions and what it reads of program
// files, without the kernel.

#include "execguard/client_registry.h"
#include "execguard/exec_files.h"
#include "execguard/linux/mount_info.h"
#include "execguard/machine_database.h"
#include "execguard/policy.h"
#include "execguard/protocol.h"
#include "execguard/question_book.h"
#include "execguard/read_book.h"

#include "scanner/file_signature.h"
#include "scanner/signature.h"
#include "store/digest.h"
#include "store/state_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <numeric>
#include <set>
#include <sys/sysmacros.h>

using namespace qav::execguard;

namespace {

// Builds a file key with a fixed device 8 and size 100, so two keys differ only by name, inode or
// fields set afterwards. The answers test relies on this: Key("new", 2) and a key with a changed
// ctimeNsec count as different files.
FileKey Key(const std::string& name, std::uint64_t inode = 1)
{
    FileKey k;
    k.file.device = 8;
    k.file.inode = inode;
    k.file.size = 100;
    k.name = name;
    return k;
}

// Actions pair with names by position, so "allowed" is "True", "blocked" is "False" and "odd" is
// "Maybe". The dismissed text is one joined string, and the decision rows search inside it for
// parts such as "one".
Lists Sample()
{
    Lists l;
    l.active = true;
    l.names = {"allowed", "blocked", "odd"};
    l.actions = {"True", "False", "Maybe"};
    l.system = {"quarlin-av", "systemd-journald"};
    l.dismissed = "gone-onegone-two";
    return l;
}

// Writes a database file as an update leaves it: CR LF after each line;
// nothing for an empty list.
void WriteList(const QString& path, const QStringList& lines)
{
    // With no lines, no file is created. The database loader then sees an absent file, which is
    // how "empty: no hash file" is expressed in the verdict rows.
    if (lines.isEmpty())
        return;
    QFile f(path);
    // A failing QVERIFY here returns only from this helper. The failure is still recorded, and the
    // calling test goes on to check against an unwritten file.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QString& line : lines)
        f.write(line.toUtf8() + "\r\n");
}

} // namespace

class TstExecGuardLogic : public QObject {
    Q_OBJECT
private slots:
    // Sends lists large enough to need many messages and checks that the reader rebuilds every
    // field, including the edge cases that are reduced or kept.
    void listsTravelWhole()
    {
        // Lists of any size arrive as they were sent, in messages the size
        // of one packet at most.
        Lists sent = Sample();
        // Adds 20000 names with alternating actions, so the names and actions lists each span
        // several messages.
        for (int i = 0; i < 20000; ++i)
            sent.names.push_back("program-" + std::to_string(i)), sent.actions.push_back(i % 2 ? "True" : "False");
        sent.names.push_back(std::string(5000, 'x')); // longer than a name may be: sent empty
        sent.actions.push_back("False");
        sent.names.push_back("line\nbreak");
        sent.actions.push_back("True");
        // The dismissed text is a single 10000-byte string, so one item alone is large relative to
        // a packet.
        sent.dismissed = std::string(10000, 'd');
        // Adds 5000 virus entries with zero or negative signatures. Every second entry has a
        // 64-character hash and the rest have none, so both forms travel.
        for (int i = 0; i < 5000; ++i)
            sent.viruses.push_back(VirusItem(-i, i % 2 ? std::string(64, 'a') : std::string(), "Virus." + std::to_string(i)));
        sent.generation = 7;
        sent.askBeforeRun = true;
        const auto messages = EncodeLists(sent);
        // More than three messages shows the encoder really split the lists rather than packing
        // them into begin, one item message and end.
        QVERIFY(messages.size() > 3);
        ListsReader reader;
        for (const std::string& m : messages) {
            QVERIFY(m.size() <= kMaxMessage);
            // Each message must be accepted on its own. A reader that refuses any part would leave
            // the lists unfinished.
            QVERIFY(reader.Take(m));
        }
        QVERIFY(reader.Finished());
        const Lists& got = reader.Result();
        QCOMPARE(got.generation, std::uint64_t(7));
        QVERIFY(got.active && got.askBeforeRun);
        QCOMPARE(got.names.size(), sent.names.size());
        // The second-to-last name is the 5000-character one. It arrives as an empty string but
        // keeps its place, so the names still line up with the actions.
        QCOMPARE(got.names[got.names.size() - 2], std::string());
        QCOMPARE(got.names.back(), std::string("line\nbreak"));
        QCOMPARE(got.actions, sent.actions);
        QCOMPARE(got.system, sent.system);
        QCOMPARE(got.dismissed, sent.dismissed);
        QCOMPARE(got.viruses, sent.viruses);
    }

    // Pins the exact encoded bytes of a small set of lists. Any change to the type bytes, field
    // widths, field order or which lists are sent makes this comparison fail.
    void listsOnTheWire()
    {
        // The bytes as docs/execguard-protocol.md gives them: a guard of an
        // earlier build reads what this one sends.
        Lists l;
        // A generation with two distinct nonzero bytes, so a change in width or byte order of the
        // field shows in the output.
        l.generation = 0x0102;
        l.active = true;
        l.names = {"ab"};
        l.actions = {"True"};
        l.dismissed = "d";
        using namespace std::string_literals;
        const std::vector<std::string> want{
            "\x02\x02\x01\0\0\0\0\0\0\x01\0"s,
            "\x03\x01\x01\0\0\0\x02\0\0\0ab"s,
            "\x03\x02\x01\0\0\0\x04\0\0\0True"s,
            "\x03\x04\x01\0\0\0\x01\0\0\0d"s,
            "\x04\x02\x01\0\0\0\0\0\0"s,
        };
        // EncodeLists returns the whole sequence of packets. Equality requires the same number of
        // messages in the same order as well as the same bytes.
        QCOMPARE(EncodeLists(l), want);
    }

    // Each row is one raw virus item, "SIGNATURE HASH NAME" with "-" for no hash. It gives the
    // signature to look up and the expected "name/sha", or empty when the item must be dropped.
    void usersOwnViruses_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<int>("signature"); // looked up
        QTest::addColumn<QString>("found"); // "name/sha", or empty
        const QString sha(64, 'A');
        // A "-" in the hash field gives an entry with an empty SHA-256.
        QTest::newRow("no hash") << "-123 - Test.Virus" << -123 << "Test.Virus/";
        // An upper-case hash is accepted and stored in lower case. The name keeps its inner spaces
        // because everything after the second field is the name.
        QTest::newRow("a hash, any case") << "5 " + sha + " Name with spaces" << 5 << "Name with spaces/" + sha.toLower();
        // "7 - " keeps its trailing space, so the name field exists but is empty. Compare "9 -"
        // below, which has no name field and is dropped.
        QTest::newRow("no name") << "7 - " << 7 << "/";
        QTest::newRow("not a signature") << "x1 - V" << 0 << "";
        // 4294967296 is 2^32, one more than fits in 32 bits, so the whole item is dropped and
        // nothing is found under any signature.
        QTest::newRow("beyond 32 bits") << "4294967296 - V" << 0 << "";
        // A hash field that is neither "-" nor 64 hex characters drops the item, even though its
        // signature parses.
        QTest::newRow("a hash too short") << "9 abc V" << 9 << "";
        QTest::newRow("no name field") << "9 -" << 9 << "";
        QTest::newRow("empty") << "" << 0 << "";
    }
    void usersOwnViruses()
    {
        // What a tray program sends is read as it says, and a malformed item counts for nothing.
        QFETCH(QString, item);
        QFETCH(int, signature);
        QFETCH(QString, found);
        Lists l = Sample();
        // The raw text is turned into a VirusItem by conversion from std::string. A well-formed
        // second item, signature 1000, is always present so that a malformed first item can be
        // seen not to disturb the others.
        l.viruses = {item.toStdString(), VirusItem(1000, {}, "Other")};
        const PolicyLists lists(std::move(l));
        // VirusesOf gives a half-open range of entries with that signature. An empty range means
        // the signature is not among the user's viruses.
        const auto [from, to] = lists.VirusesOf(signature);
        QCOMPARE(to - from, found.isEmpty() ? 0 : 1);
        if (from != to)
            QCOMPARE(QString::fromStdString(from->name + "/" + from->sha256), found);
        // MayBeVirus answers by signature alone: 1000 is listed, 1001 is not.
        QVERIFY(lists.MayBeVirus(1000) && !lists.MayBeVirus(1001));
    }

    // Each row is one message the lists reader must refuse. Some rows are fed to a fresh reader
    // and the rest after a valid beginning; see malformedMessages.
    void malformedMessages_data()
    {
        QTest::addColumn<QByteArray>("message");
        // A valid items message of list kind 1 with one text "a". It is refused only because no
        // beginning came before it.
        const std::string items = Writer(Type::ListItems).U8(1).U32(1).Text("a").Bytes();
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("items before a beginning") << QByteArray::fromStdString(items);
        // A beginning that stops after the generation, missing both flag bytes.
        QTest::newRow("cut short") << QByteArray::fromStdString(Writer(Type::ListsBegin).U64(1).Bytes());
        // A beginning with generation and both flags, followed by one extra byte (9) that nothing
        // reads.
        QTest::newRow("bytes left over")
            << QByteArray::fromStdString(Writer(Type::ListsBegin).U64(1).U8(1).U8(0).U8(9).Bytes());
        QTest::newRow("a text longer than allowed")
            << QByteArray::fromStdString(Writer(Type::ListItems).U8(1).U32(1).Text(std::string(5000, 'y')).Bytes());
        // A count of 0xffffffff items followed by no items, so the count cannot fit in the packet.
        QTest::newRow("a count beyond the message")
            << QByteArray::fromStdString(Writer(Type::ListItems).U8(1).U32(0xffffffff).Bytes());
        QTest::newRow("an unknown list")
            << QByteArray::fromStdString(Encode(ListItemsMsg{static_cast<ListKind>(9), {"a"}}));
        // An end for generation 2 after a beginning for generation 1.
        QTest::newRow("the end of other lists") << QByteArray::fromStdString(Encode(ListsEndMsg{2}));
        // A well-formed message that is not part of the lists exchange is still refused by the
        // lists reader.
        QTest::newRow("a message of no list") << QByteArray::fromStdString(Encode(PongMsg{1}));
        QTest::newRow("an unknown type") << QByteArray("\xee", 1);
    }
    void malformedMessages()
    {
        QFETCH(QByteArray, message);
        ListsReader reader;
        const std::string begin = Encode(ListsBeginMsg{1, true, false});
        // Three rows are themselves beginnings or must arrive before one, so they go to a fresh
        // reader. Every other row follows a valid beginning so that it is refused for its own
        // fault and not for coming first.
        const bool afterBegin = QByteArray(QTest::currentDataTag()) != "items before a beginning" &&
                                QByteArray(QTest::currentDataTag()) != "cut short" &&
                                QByteArray(QTest::currentDataTag()) != "bytes left over";
        if (afterBegin)
            QVERIFY(reader.Take(begin));
        QVERIFY(!reader.Take(std::string_view(message.constData(), message.size())));
    }

    // Each row gives a program name, the asking flag, whether the start is a follow-up, and the
    // decision expected against Sample's lists.
    void decisions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("ask");
        QTest::addColumn<bool>("followUp");
        QTest::addColumn<int>("decision");
        const int allow = int(Decision::Allow), deny = int(Decision::Deny), ask = int(Decision::Ask);
        QTest::newRow("listed True") << "allowed" << true << false << allow;
        QTest::newRow("listed False") << "blocked" << true << false << deny;
        // Only "True" allows. Any other action text, such as "Maybe", denies even with asking off.
        QTest::newRow("listed as anything else") << "odd" << false << false << deny;
        // A follow-up start is still denied when its name is listed "False".
        QTest::newRow("a follow-up that is blocked") << "blocked" << true << true << deny;
        QTest::newRow("system process") << "quarlin-av" << true << false << allow;
        // System names match by part: "journald" is contained in "systemd-journald" and is
        // allowed.
        QTest::newRow("part of a system process") << "journald" << true << false << allow;
        // The dismissed text is searched for the name. "one" occurs inside "gone-onegone-two", so
        // it is allowed without asking.
        QTest::newRow("dismissed, part of the text") << "one" << true << false << allow;
        QTest::newRow("unlisted, asking off") << "new" << false << false << allow;
        QTest::newRow("unlisted, asking on") << "new" << true << false << ask;
        // An unlisted follow-up is allowed without asking, even with asking on, unlike the
        // unlisted start in the row before.
        QTest::newRow("unlisted follow-up") << "ld-linux-x86-64.so.2" << true << true << allow;
        // Matching is case-sensitive. "Blocked" is not "blocked", so it counts as unlisted and is
        // asked.
        QTest::newRow("letter case counts") << "Blocked" << true << false << ask;
    }
    void decisions()
    {
        QFETCH(QString, name);
        QFETCH(bool, ask);
        QFETCH(bool, followUp);
        QFETCH(int, decision);
        UserPolicy p;
        Lists l = Sample();
        l.askBeforeRun = ask;
        p.SetLists(l);
        // Key gives inode 1, so every row judges the same file identity with only the name
        // changing.
        QCOMPARE(int(p.Decide(Key(name.toStdString()), followUp)), decision);
    }

    // Checks that a remembered answer applies only to the exact file key and is forgotten when new
    // lists are set.
    void answersAreKeptUntilTheListsChange()
    {
        UserPolicy p;
        Lists l = Sample();
        l.askBeforeRun = true;
        p.SetLists(l);
        QCOMPARE(p.Decide(Key("new"), false), Decision::Ask);
        // Remembers a "no" answer for this key. The same key is then denied without asking again.
        p.Remember(Key("new"), false);
        QCOMPARE(p.Decide(Key("new"), false), Decision::Deny);
        // Another file of that name, or the same file changed, is another question.
        QCOMPARE(p.Decide(Key("new", 2), false), Decision::Ask);
        FileKey changed = Key("new");
        // Only the ctime nanoseconds change, yet the key no longer matches the remembered one.
        changed.file.ctimeNsec = 5;
        QCOMPARE(p.Decide(changed, false), Decision::Ask);
        // Setting the lists again, even with identical contents, clears the remembered answers.
        p.SetLists(l);
        QCOMPARE(p.Decide(Key("new"), false), Decision::Ask);
    }

    void eachMessageReadsAsWritten()
    {
        // One definition a message: what one end writes, the other reads
        // as equal; a packet cut short anywhere, with a byte more, or of
        // another type is none. Every field is set through a binding of all
        // of them, so a field added to a message fails to build here until
        // it is given a value, and then fails the check unless it travels.
        std::set<Type> seen;
        // Runs every check on one message: non-default fields, a unique type, the size bound, the
        // leading type byte, a round trip, and refusal of every shortened, lengthened or retyped
        // packet.
        auto check = [&seen](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // Since no field may keep its default, a field that is dropped or zeroed in transit
            // makes the round-trip equality fail.
            QVERIFY(!(m == M{})); // every field differs from its default below
            // Each message type may be checked only once; a second message claiming the same kType
            // fails here.
            QVERIFY(seen.insert(M::kType).second);
            const std::string packet = Encode(m);
            QVERIFY(packet.size() <= kMaxMessage);
            // The first byte of every packet is its type.
            QCOMPARE(static_cast<Type>(packet[0]), M::kType);
            const auto back = Decode<M>(packet);
            QVERIFY(back.has_value());
            QVERIFY(*back == m);
            // Every strict prefix, down to the empty string, must fail to decode, so no field can
            // be optional at the end.
            for (std::size_t n = 0; n < packet.size(); ++n)
                QVERIFY2(!Decode<M>(packet.substr(0, n)), qPrintable(QString("cut to %1 bytes").arg(n)));
            QVERIFY(!Decode<M>(packet + "x"));
            // Byte 0x7f replaces the type, so a packet of the right shape but the wrong type is
            // refused.
            QVERIFY(!Decode<M>(std::string(1, '\x7f') + packet.substr(1)));
        };
        {
            HelloMsg m;
            auto& [version] = m;
            version = 77;
            check(m);
        }
        {
            WelcomeMsg m;
            auto& [version, deadlineMs, failsClosed] = m;
            version = 78, deadlineMs = 20000, failsClosed = true;
            check(m);
        }
        {
            ListsBeginMsg m;
            auto& [generation, active, askBeforeRun] = m;
            generation = 0x0102030405060708ull, active = true, askBeforeRun = true;
            check(m);
        }
        {
            ListItemsMsg m;
            auto& [kind, items] = m;
            // The items cover an empty text, an embedded line break, a text of exactly kMaxText,
            // and a NUL byte. The last is built with an explicit length so the NUL is kept.
            kind = ListKind::Viruses, items = {"", "zz\nline", std::string(kMaxText, 'i'), std::string("\0nul", 4)};
            check(m);
        }
        {
            ListsEndMsg m;
            auto& [generation] = m;
            // All 64 bits set, so any narrowing of the field would change the value.
            generation = ~0ull;
            check(m);
        }
        {
            VerdictMsg m;
            auto& [question, allow] = m;
            question = 9, allow = true;
            check(m);
        }
        {
            PongMsg m;
            auto& [sequence] = m;
            // 2^40 needs more than 32 bits, so the sequence must travel as a 64-bit field.
            sequence = 1ull << 40;
            check(m);
        }
        {
            AskMsg m;
            auto& [question, name, path, device, inode, size, deadlineMs] = m;
            question = 7, name = "zz\nname", path = "/p/zz", device = 1, inode = 2, size = 3, deadlineMs = 20000;
            check(m);
        }
        {
            CancelMsg m;
            auto& [question, reason] = m;
            question = 5, reason = CancelReason::Gone;
            check(m);
        }
        {
            BlockedMsg m;
            auto& [name, path] = m;
            name = "zz", path = "/a path/zz";
            check(m);
        }
        {
            PingMsg m;
            auto& [sequence] = m;
            sequence = 3;
            check(m);
        }
        {
            NoteMsg m;
            auto& [kind, count, name] = m;
            // A note kind cast from 9 must decode to the same value, so the decoder passes this
            // field through rather than checking it against named kinds.
            kind = static_cast<NoteKind>(9), count = 40, name = "zzlast";
            check(m);
        }
        {
            ListsTakenMsg m;
            auto& [generation] = m;
            generation = 12;
            check(m);
        }
        {
            VirusRefusedMsg m;
            auto& [name, path, virus] = m;
            name = "zzv", path = "/v/zzv", virus = "EICAR-Test-File";
            check(m);
        }
        // Every type the protocol names.
        QCOMPARE(seen.size(), std::size_t(14));
        // std::set orders by enum value, so this asserts that VirusRefused is the largest type
        // checked.
        QCOMPARE(*seen.rbegin(), Type::VirusRefused);
        // A text over its limit is none either, nor a count of items the packet cannot hold.
        QVERIFY(!Decode<BlockedMsg>(Encode(BlockedMsg{std::string(kMaxText + 1, 'x'), ""})));
        // The count says two items but only one text follows.
        QVERIFY(!Decode<ListItemsMsg>(Writer(Type::ListItems).U8(1).U32(2).Text("a").Bytes()));
        QVERIFY(!Decode<ListItemsMsg>(Writer(Type::ListItems).U8(1).U32(0xffffffff).Bytes()));
    }

    void listsAreBoundedInBytes()
    {
        // However they are cut into messages, lists over the bounds are refused.
        auto gather = [](const Lists& l) {
            ListsReader reader;
            for (const std::string& m : EncodeLists(l))
                if (!reader.Take(m))
                    return false;
            return reader.Finished();
        };
        Lists big;
        // Names of 1000 bytes each, totalling kMaxListBytes rounded down to whole thousands. The
        // test expects this to be over the bound, both in ListsFit and when sent.
        big.names.assign(kMaxListBytes / 1000, std::string(1000, 'n'));
        QVERIFY(!ListsFit(big));
        QVERIFY(!gather(big));
        Lists dismissed;
        // The dismissed text has its own bound: one byte over kMaxSearchedText is refused, however
        // small the other lists are.
        dismissed.dismissed.assign(kMaxSearchedText + 1, 'd');
        QVERIFY(!ListsFit(dismissed));
        QVERIFY(!gather(dismissed));
        Lists fits = Sample();
        QVERIFY(ListsFit(fits));
        QVERIFY(gather(fits));
    }

    void programMounts_data()
    {
        // Each table as read, and the mounts that may hold programs in it,
        // one a line: "point|owner|id|major:minor" (owner "-" where not FUSE,
        // line breaks in a point as "\\n"), and for an overlay "|" and its
        // layers, each ended by ";".
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QStringList>("mounts");
        // A mountinfo row: mount id 22, parent 1, device 8:1, root, mount point, options, optional
        // fields, "-", filesystem type, source and superblock options.
        const QByteArray root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";
        const QString rootMount = "/|-|22|8:1";
        QTest::newRow("the root") << root << QStringList{rootMount};
        // Octal escapes \040, \011, \012 and \134 become space, tab, line break and backslash. The
        // expected text shows the line break as "\\n".
        QTest::newRow("escaped space, tab, line break, backslash")
            << root + "30 22 0:40 / /mnt/a\\040b\\011c\\012d\\134e rw - tmpfs tmpfs rw\n"
            << QStringList{rootMount, "/mnt/a b\tc\\nd\\e|-|30|0:40"};
        // Backslashes that are not followed by three octal digits forming a byte value are kept as
        // written; \400 exceeds 255 and \04 has only two digits.
        QTest::newRow("a backslash that escapes nothing")
            << QByteArray("31 22 0:41 / /mnt/x\\y\\9\\400\\04 rw - ext4 /dev/x rw\n")
            << QStringList{"/mnt/x\\y\\9\\400\\04|-|31|0:41"};
        // A raw line break splits the row into two rows. Neither half is well-formed, so only the
        // root mount remains.
        QTest::newRow("a raw line break in a mount point")
            << root + "32 22 0:42 / /mnt/bro\nken rw - ext4 /dev/x rw\n" << QStringList{rootMount};
        QTest::newRow("a raw line break before the type")
            << root + "33 22 0:43 / /mnt/m rw -\n ext4 /dev/x rw\n" << QStringList{rootMount};
        // A mount point of 1 MiB is read whole, not cut at some buffer size.
        QTest::newRow("a very long mount point")
            << root + "34 22 0:44 / /" + QByteArray(1 << 20, 'l') + " rw - ext4 /dev/x rw\n"
            << QStringList{rootMount, "/" + QString(1 << 20, 'l') + "|-|34|0:44"};
        // 100000 optional fields before the separator are skipped without limit.
        QTest::newRow("very many optional fields")
            << "35 22 0:45 / /mnt/o rw " + QByteArray("shared:1 ").repeated(100000) + "- ext4 /dev/x rw\n"
            << QStringList{"/mnt/o|-|35|0:45"};
        // Every line here is dropped: an empty line, too few fields, a non-numeric or empty id, a
        // relative mount point, and a row with no options field before "-".
        QTest::newRow("missing fields")
            << QByteArray("\n22\n22 1 8:1 / /\n22 1 8:1 / / rw\n22 1 8:1 / / rw -\n22 1 8:1 / / rw - \n"
                          "x 1 8:1 / /m rw - ext4 s rw\n 1 8:1 / /m rw - ext4 s rw\n22 1 8:1 / relative rw - ext4 s rw\n"
                          "22 1 8:1 / / - ext4 s rw\n")
            << QStringList{};
        // A row that ends right after the filesystem type, with no source or superblock options,
        // is still accepted.
        QTest::newRow("no superblock options") << QByteArray("36 22 0:46 / /mnt/s rw - ext4\n")
                                               << QStringList{"/mnt/s|-|36|0:46"};
        // Types "fuse", "fuse.*", "fuseblk" and "fuseblk.*" take their owner from user_id.
        // Missing, empty, malformed or differently named user_id gives 4294967295. "fusectl" is
        // not listed at all, and "fusefoo" is an ordinary mount.
        QTest::newRow("FUSE")
            << QByteArray("40 22 0:50 / /home/u/sshfs rw,nosuid - fuse.sshfs host: rw,user_id=1000,group_id=1000\n"
                          "41 22 8:17 / /media/usb rw - fuseblk /dev/sdb1 rw,user_id=0,group_id=0\n"
                          "42 22 8:18 / /media/ntfs rw - fuseblk.ntfs /dev/sdb2 rw,group_id=0,user_id=7\n"
                          "43 22 0:51 / /f/none rw - fuse x rw,group_id=1000\n"
                          "44 22 0:52 / /f/bad rw - fuse x rw,user_id=1000x\n"
                          "45 22 0:53 / /f/empty rw - fuse x rw,user_id=\n"
                          "46 22 0:54 / /f/nooptions rw - fuse x\n"
                          "47 22 0:55 / /f/nameonly rw - fuse x rw,xuser_id=5\n"
                          "48 22 0:56 / /f/fusectl rw - fusectl fusectl rw\n"
                          "49 22 0:57 / /f/fusefoo rw - fusefoo x rw,user_id=5\n")
            << QStringList{"/home/u/sshfs|1000|40|0:50", "/media/usb|0|41|8:17", "/media/ntfs|7|42|8:18",
                           "/f/none|4294967295|43|0:51",    "/f/bad|4294967295|44|0:52",
                           "/f/empty|4294967295|45|0:53",   "/f/nooptions|4294967295|46|0:54",
                           "/f/nameonly|4294967295|47|0:55", "/f/fusefoo|-|49|0:57"};
        // For type "overlay" only, lowerdir splits on ':' (empty entries are dropped) and escapes
        // are decoded. "lowerdir+=", "datadir+=", upperdir and workdir follow in the order shown.
        // A mount without layer options has an empty list; "overlayfs" has none.
        QTest::newRow("overlay")
            << QByteArray("50 22 0:60 / /merged rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
                          "56 22 0:64 / /m2 rw - overlay ovl ro,lowerdir=/a\\072b:rel/c::/data\\054x\\040y,uuid=on\n"
                          "57 22 0:65 / /m3 rw - overlay ovl rw,lowerdir+=/l1,lowerdir+=/l\\1342,datadir+=/d,"
                          "upperdir=/u,workdir=/w,redirect_dir=on\n"
                          "58 22 0:66 / /m4 rw - overlay ovl ro\n"
                          "59 22 0:67 / /m5 rw - overlayfs ovl lowerdir=/l\n"
                          "65 22 0:68 / /m6 rw - overlay ovl lowerdir=::,lowerdir=,upperdir\n")
            << QStringList{"/merged|-|50|0:60|/l;/u;/w;", "/m2|-|56|0:64|/a:b;rel/c;/data,x y;",
                           "/m3|-|57|0:65|/l1;/l\\2;/d;/u;/w;", "/m4|-|58|0:66|", "/m5|-|59|0:67",
                           "/m6|-|65|0:68|"};
        // An exact "noexec" option removes a mount, while "noexecx" does not. proc and sysfs are
        // never listed.
        QTest::newRow("noexec and pseudo filesystems")
            << QByteArray("51 22 0:61 / /tmp rw,nosuid,noexec - tmpfs tmpfs rw\n"
                          "52 22 0:62 / /tmp2 noexec - tmpfs tmpfs rw\n"
                          "53 22 0:63 / /tmp3 rw,noexecx - tmpfs tmpfs rw\n"
                          "54 22 0:5 / /proc rw - proc proc rw\n"
                          "55 22 0:6 / /sys rw - sysfs sysfs rw\n")
            << QStringList{"/tmp3|-|53|0:63"};
        // Two mounts on one point are both kept, told apart by their ids.
        QTest::newRow("the same mount point twice")
            << root + "60 22 0:70 / /mnt/dup rw - tmpfs a rw\n61 60 0:71 / /mnt/dup rw - tmpfs b rw\n"
            << QStringList{rootMount, "/mnt/dup|-|60|0:70", "/mnt/dup|-|61|0:71"};
        // The last row has no line break and is taken as cut short, so it is dropped although its
        // fields look complete.
        QTest::newRow("a row cut short where the read stopped")
            << root + "62 22 0:72 / /f rw - fuse.x x rw,user_id=10" << QStringList{rootMount};
        // A mount point of just "-" is dropped; "/-" is an ordinary absolute point.
        QTest::newRow("a dash for a mount point")
            << QByteArray("63 22 0:73 / - rw - ext4 s rw\n64 22 0:74 / /- rw - ext4 s rw\n")
            << QStringList{"/-|-|64|0:74"};
    }
    void programMounts()
    {
        // Whatever names a user gives mount points in a namespace of their
        // own, each row is read as the kernel wrote it, or passed over.
        QFETCH(QByteArray, table);
        QFETCH(QStringList, mounts);
        QStringList got;
        // Formats each mount as the data rows expect: point with line breaks shown as "\\n", owner
        // or "-", id, major:minor, and "|" with each layer followed by ";" only when layers are
        // present.
        for (const ProgramMount& m : ProgramMounts(std::string_view(table.constData(), table.size())))
            got << QString::fromStdString(m.point).replace("\n", "\\n") + "|" +
                       (m.served ? QString::number(*m.served) : QString("-")) + "|" + QString::number(m.id) + "|" +
                       QString::number(major(m.device)) + ":" + QString::number(minor(m.device)) +
                       (m.layers ? "|" + std::accumulate(m.layers->begin(), m.layers->end(), QString(),
                                                          [](QString all, const std::string& l) {
                                                              return all + QString::fromStdString(l) + ";";
                                                          })
                                 : QString());
        QCOMPARE(got, mounts);
    }

    void questionBook()
    {
        using Asked = QuestionBook::Asked;
        // With these limits the test shows two waiting starts per question and two open questions
        // per connection.
        QuestionBook book(QuestionBook::Limits{2, 2});
        const auto t0 = QuestionBook::Clock::now();
        const auto later = t0 + std::chrono::seconds(20);
        // Arguments are connection 1, the file key, its path, start id 100 and the deadline.
        const auto a = book.Ask(1, Key("a"), "/a", 100, later);
        QCOMPARE(int(a.asked), int(Asked::Opened));
        // A second start of the same file joins the open question. A third exceeds that question's
        // waiting starts and is turned away as Crowded.
        QCOMPARE(int(book.Ask(1, Key("a"), "/a", 101, later).asked), int(Asked::Joined)); // the same file waits
        QCOMPARE(int(book.Ask(1, Key("a"), "/a", 102, later).asked), int(Asked::Crowded));
        // This question's deadline is t0 itself, so Due(t0) below closes it.
        QCOMPARE(int(book.Ask(1, Key("b", 2), "/b", 103, t0).asked), int(Asked::Opened));
        QCOMPARE(int(book.Ask(1, Key("c", 3), "/c", 104, later).asked), int(Asked::Full)); // two open for that connection
        QCOMPARE(int(book.Ask(2, Key("c", 3), "/c", 105, later).asked), int(Asked::Opened)); // another's has its own
        // Only the connection asked answers.
        QVERIFY(!book.Answer(2, a.question));
        const auto answered = book.Answer(1, a.question);
        QVERIFY(answered);
        // The answer releases every start that waited on the question, in the order they asked.
        QCOMPARE(answered->starts, (std::vector<std::uint64_t>{100, 101}));
        // The deadline closes what is due.
        const auto due = book.Due(t0);
        QCOMPARE(due.size(), std::size_t(1));
        QCOMPARE(due[0].starts, std::vector<std::uint64_t>{103});
        // A start whose process ended: its question goes with its last start.
        const auto gone = book.StartGone(105);
        QVERIFY(gone);
        QCOMPARE(gone->client, std::uint64_t(2));
        // All three questions are closed: one answered, one due, one gone with its start.
        QCOMPARE(book.Open(), std::size_t(0));
    }

    void readBookBoundsEachAccountsHeldStarts()
    {
        // Two held starts per account, and a hold time of 3000 ms.
        ReadBook book(ReadBook::Limits{2, std::chrono::milliseconds(3000)});
        const auto now = ReadBook::Clock::now();
        // An empty optional stands for a start whose user is unknown. All such starts share one
        // account's bound.
        const std::optional<qav::Account> alice = 1000, bob = 1001, nobody;
        book.Hold(1, alice, now);
        book.Hold(2, alice, now);
        QVERIFY(!book.MayHold(alice));
        QVERIFY(book.MayHold(bob)); // another's starts are not held off by hers
        book.Hold(3, nobody, now);
        book.Hold(4, nobody, now);
        QVERIFY(!book.MayHold(nobody)); // starts whose user cannot be told share one bound
        QVERIFY(book.MayHold(bob));
        // A finished read gives its place back; one not the book's changes nothing.
        QCOMPARE(int(book.Finished(99, ContentVerdict{}, false).then), int(ReadBook::Then::Nothing));
        QVERIFY(!book.MayHold(alice));
        book.Finished(1, ContentVerdict{}, false);
        QVERIFY(book.MayHold(alice));
        // Starts 2, 3 and 4 remain held.
        QCOMPARE(book.Held(), std::size_t(3));
    }

    void readBookSaysWhatAFinishedReadMeans_data()
    {
        QTest::addColumn<bool>("held");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("failClosed");
        QTest::addColumn<int>("then");
        using K = ContentVerdict::Kind;
        using T = ReadBook::Then;
        for (bool closed : {false, true}) {
            const char* mode = closed ? " failing closed" : "";
            QTest::addRow("held clean%s", mode) << true << int(K::Clean) << closed << int(T::Decide);
            QTest::addRow("held virus%s", mode) << true << int(K::Virus) << closed << int(T::RefuseVirus);
            QTest::addRow("held unread%s", mode) << true << int(K::Unread) << closed
                                                 << int(closed ? T::RefuseUnjudged : T::ReadAfter);
            QTest::addRow("after clean%s", mode) << false << int(K::Clean) << closed << int(T::Nothing);
            // Only a virus found after the start leads to action (EndVirus). Clean or unread
            // results after the start need nothing.
            QTest::addRow("after virus%s", mode) << false << int(K::Virus) << closed << int(T::EndVirus);
            QTest::addRow("after unread%s", mode) << false << int(K::Unread) << closed << int(T::Nothing);
        }
    }

    void readBookSaysWhatAFinishedReadMeans()
    {
        QFETCH(bool, held);
        QFETCH(int, kind);
        QFETCH(bool, failClosed);
        QFETCH(int, then);
        ReadBook book;
        ProgramFile file{Key("prog", 7), "/bin/prog"};
        // Hold keeps the start waiting on the read. After records a start already let run, with
        // its uid and file, for reporting later.
        if (held)
            book.Hold(5, qav::Account(1000), ReadBook::Clock::now());
        else
            book.After(5, 1000, file);
        ContentVerdict verdict;
        verdict.kind = ContentVerdict::Kind(kind);
        const auto outcome = book.Finished(5, verdict, failClosed);
        QCOMPARE(int(outcome.then), then);
        if (!held) { // what a virus found after its start is told with
            QCOMPARE(outcome.uid, std::optional<uid_t>(1000));
            QVERIFY(outcome.file && outcome.file->key == file.key && outcome.file->path == file.path);
        }
        // Told once: the read is no longer the book's.
        QCOMPARE(int(book.Finished(5, verdict, failClosed).then), int(ReadBook::Then::Nothing));
        QCOMPARE(book.Held() + book.ReadingAfter(), std::size_t(0));
    }

    void readBookLetsHeldStartsGoAtTheirHold()
    {
        const std::chrono::milliseconds hold(3000);
        ReadBook book(ReadBook::Limits{32, hold});
        QVERIFY(!book.NextDeadline());
        const auto t0 = ReadBook::Clock::now();
        book.Hold(7, qav::Account(1000), t0 + std::chrono::milliseconds(10));
        book.Hold(3, qav::Account(1001), t0);
        book.Hold(5, qav::Account(1000), t0 + std::chrono::milliseconds(5));
        // The next deadline is the earliest held time plus the hold, whatever order the starts
        // were held in: start 3 at t0.
        QCOMPARE(book.NextDeadline(), std::optional(t0 + hold));
        QVERIFY(book.Overdue(t0 + hold - std::chrono::milliseconds(1)).empty());
        // At t0+hold+5 ms, start 3 is past its deadline and start 5 is exactly at it. Both are
        // returned in deadline order, so reaching a deadline counts as overdue.
        QCOMPARE(book.Overdue(t0 + hold + std::chrono::milliseconds(5)), (std::vector<std::uint64_t>{3, 5}));
        QCOMPARE(book.NextDeadline(), std::optional(t0 + std::chrono::milliseconds(10) + hold));
        // Gone from the book: their reads go on as reads after their start.
        QCOMPARE(int(book.Finished(3, ContentVerdict{}, false).then), int(ReadBook::Then::Nothing));
        // Account 1001's only held start was released, so it may hold again.
        QVERIFY(book.MayHold(qav::Account(1001)));
        QCOMPARE(book.Held(), std::size_t(1));
    }

    void clientSlotsAreSharedPerUser()
    {
        ClientRegistry clients(ClientRegistry::Limits{6, 2, std::chrono::milliseconds(2000),
                                                      std::chrono::milliseconds(5000)});
        const auto now = ClientRegistry::Clock::now();
        // Admit takes a user, a connection value and the time. The test shows two connections
        // allowed per user.
        const auto a = clients.Admit(1000, 10, now);
        const auto b = clients.Admit(1000, 11, now);
        QVERIFY(a && b);
        QVERIFY(!clients.Admit(1000, 12, now)); // that user's share is full
        QVERIFY(clients.Admit(1001, 13, now));  // another user still gets in
        // The newest hello answers for its user; the older comes back to close.
        QVERIFY(!clients.Hello(*a));
        QCOMPARE(clients.OfUser(1000), a);
        // The newer hello takes the user's place and returns the older connection for the caller
        // to close.
        QCOMPARE(clients.Hello(*b), a);
        QCOMPARE(clients.OfUser(1000), b);
        clients.Remove(*b);
        // Removing the current connection leaves the user with none; the older one does not take
        // its place again.
        QVERIFY(!clients.OfUser(1000));
        // Silent for too long: gone.
        QCOMPARE(clients.Silent(now + std::chrono::seconds(6)).size(), std::size_t(2));
    }


    void oneVerdictForScansAndGuard_data()
    {
        // The machine's database, written in its folder; "$" stands for the
        // file's signature, "$H" for its SHA-256, "$O" for another's. `own`:
        // the user's own viruses ("SIGNATURE HASH NAME", the hash "" for
        // none), which the user's database holds after the machine's.
        QTest::addColumn<QStringList>("vs");
        QTest::addColumn<QStringList>("vn");
        QTest::addColumn<QStringList>("vh"); // empty: no hash file
        QTest::addColumn<QStringList>("qs");
        QTest::addColumn<QStringList>("qh");
        QTest::addColumn<QStringList>("own");
        QTest::addColumn<QString>("verdict"); // as the scan logs it
        // 64 'a' characters: valid hex of SHA-256 length, used to build hash lines of the wrong
        // length or with a non-hex character.
        const QString abc = QString(64, 'a');
        auto row = [](const char* name, QStringList vs, QStringList vn, QStringList vh, QStringList qs, QStringList qh,
                      QStringList own, QString verdict) {
            QTest::newRow(name) << vs << vn << vh << qs << qh << own << verdict;
        };
        row("signature without hashes", {"$"}, {"T.Virus"}, {}, {}, {}, {}, "T.Virus");
        row("signature, empty hash line", {"$"}, {"T.Virus"}, {""}, {}, {}, {}, "T.Virus");
        row("signature and its SHA-256", {"$"}, {"T.Virus"}, {"$H"}, {}, {}, {}, "T.Virus");
        // A hash line that names another SHA-256 cancels the signature's match, so the file is not
        // that virus.
        row("signature, another SHA-256", {"$"}, {"T.Virus"}, {"$O"}, {}, {}, {}, "Unknown");
        // Hash lines too short, too long, not hex, or not a hash count as no hash, so the
        // signature alone decides.
        row("hash line too short", {"$"}, {"T.Virus"}, {abc.left(63)}, {}, {}, {}, "T.Virus");
        row("hash line too long", {"$"}, {"T.Virus"}, {abc + "a"}, {}, {}, {}, "T.Virus");
        row("hash line not hex", {"$"}, {"T.Virus"}, {abc.left(63) + "g"}, {}, {}, {}, "T.Virus");
        row("two hashes, no line end between", {"$"}, {"T.Virus"}, {"$O$H"}, {}, {}, {}, "T.Virus");
        row("hash line of text", {"$"}, {"T.Virus"}, {"unknown"}, {}, {}, {}, "T.Virus");
        // The first entry's malformed hash leaves it matched by signature, and the first match
        // wins over a later confirmed entry.
        row("malformed line, a confirmed entry after", {"$", "$"}, {"First", "Second"}, {"x", "$H"}, {}, {}, {},
            "First");
        // A listed system signature gives "System Signature", which is not a virus, even over a
        // virus entry.
        row("system signature wins", {"$"}, {"T.Virus"}, {}, {"$"}, {}, {}, "System Signature");
        row("system signature confirmed wins", {"$"}, {"T.Virus"}, {"$H"}, {"$"}, {"$H"}, {}, "System Signature");
        // A system entry whose hash names another file does not apply, so the virus entry stands.
        row("system signature, another SHA-256", {"$"}, {"T.Virus"}, {}, {"$"}, {"$O"}, {}, "T.Virus");
        // A malformed system hash counts as none, so the system entry wins over an unconfirmed
        // virus.
        row("system hash malformed, virus alone", {"$"}, {"T.Virus"}, {}, {"$"}, {"x"}, {}, "System Signature");
        // A virus confirmed by its hash beats a system entry whose hash is malformed.
        row("system hash malformed, virus confirmed", {"$"}, {"T.Virus"}, {"$H"}, {"$"}, {"x"}, {}, "T.Virus");
        // The two spaces leave an empty hash field for the user's own virus.
        row("user's own virus", {"1"}, {"Other"}, {}, {}, {}, {"$  Own.Virus"}, "Own.Virus");
        row("user's own virus, its SHA-256", {}, {}, {}, {}, {}, {"$ $H Own.Virus"}, "Own.Virus");
        row("user's own virus, another SHA-256", {}, {}, {}, {}, {}, {"$ $O Own.Virus"}, "Unknown");
        row("user's own virus, malformed hash", {}, {}, {}, {}, {}, {"$ xyz Own.Virus"}, "Own.Virus");
        row("user's own virus, system signature wins", {}, {}, {}, {"$"}, {}, {"$  Own.Virus"}, "System Signature");
        row("empty database", {}, {}, {}, {}, {}, {}, "Unknown");
        row("other signatures only", {"1", "-2"}, {"A", "B"}, {}, {"3"}, {}, {}, "Unknown");
        // With one signature listed twice and no hashes, the first name wins.
        row("same signature, two names", {"$", "$"}, {"First", "Second"}, {}, {}, {}, {}, "First");
        // The first entry's hash names another file and drops out, so the second, confirmed entry
        // is the verdict.
        row("same signature, the second confirmed", {"$", "$"}, {"First", "Second"}, {"$O", "$H"}, {}, {}, {},
            "Second");
    }
    void oneVerdictForScansAndGuard()
    {
        // The scans and the exec guard judge a file by one rule: the same
        // file against the same database files gives the same verdict.
        QFETCH(QStringList, vs);
        QFETCH(QStringList, vn);
        QFETCH(QStringList, vh);
        QFETCH(QStringList, qs);
        QFETCH(QStringList, qh);
        QFETCH(QStringList, own);
        QFETCH(QString, verdict);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray content = "MZ a program of this test, whose content decides";
        const QString file = dir.path() + "/program";
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        namespace scan = qav::QScan_Module;
        // The signature of the file on disk must equal the signature computed from its bytes in
        // memory.
        const std::string signature = scan::FileSignature(file.toStdString());
        QCOMPARE(signature, scan::SignatureOfBytes(content.toStdString()));
        const QString sig = QString::fromStdString(signature);
        const QString sha = QString::fromStdString(qav::Sha256Hex(content.toStdString()));
        const QString other = QString::fromStdString(qav::Sha256Hex("another content"));
        auto fill = [&](QStringList lines) {
            for (QString& line : lines)
                line.replace("$H", sha).replace("$O", other).replace("$", sig);
            return lines;
        };
        const QString machine = dir.path() + "/Machine", user = dir.path() + "/User";
        QVERIFY(QDir().mkpath(machine) && QDir().mkpath(user));
        WriteList(machine + "/VBase.qsm", fill(vs));
        WriteList(machine + "/VNames.qsm", fill(vn));
        WriteList(machine + "/VHash.qsm", fill(vh));
        WriteList(machine + "/QSignature.qsm", fill(qs));
        WriteList(machine + "/QHash.qsm", fill(qh));
        // The user's database: the machine's, and the user's own viruses after.
        QStringList uvs = fill(vs), uvn = fill(vn), uvh = fill(vh);
        Lists lists;
        for (const QString& item : fill(own)) {
            // Splitting on single spaces gives an empty middle field for "$  Own.Virus", which
            // stays an empty hash.
            const QStringList f = item.split(' ');
            // Pads the hash lines so the own virus's hash sits on the same line number as its
            // signature, even when the machine rows have fewer hashes.
            while (uvh.size() < uvs.size())
                uvh.push_back("");
            uvs.push_back(f[0]), uvh.push_back(f[1]), uvn.push_back(f[2]);
            // As the user's program sends them to the guard.
            lists.viruses.push_back(VirusItem(f[0].toInt(), f[1].toStdString(), f[2].toStdString()));
        }
        WriteList(user + "/VBase.qsm", uvs);
        WriteList(user + "/VNames.qsm", uvn);
        WriteList(user + "/VHash.qsm", own.isEmpty() ? QStringList() : uvh);
        WriteList(user + "/QSignature.qsm", fill(qs));
        WriteList(user + "/QHash.qsm", fill(qh));

        // The scan: the user's database loaded whole, the file read by name.
        qav::SignatureDatabase db;
        // The scan loads the user's folder only when there are own viruses; otherwise the
        // machine's folder is the whole database.
        qav::LoadDatabaseFrom((own.isEmpty() ? machine : user).toStdString(), db);
        db.BuildIndexes();
        const std::string path = file.toStdString();
        // The SHA-256 is passed as a callback, so the scan reads the file's hash only if a verdict
        // needs it.
        const scan::Verdict scanned = scan::LookupVerdict(signature, db, [&] {
            return scan::ReadFileSha256(scan::ScanTarget(path), {});
        });
        QCOMPARE(QString::fromStdString(scan::ScanText(scanned)), verdict);

        // The guard: the machine's index, the user's own viruses from the lists sent.
        const auto machineDb = LoadMachineDatabase(machine.toStdString(), {});
        const PolicyLists userLists(std::move(lists));
        // Dereferences the parsed value without a check; the signature came from FileSignature, so
        // parsing is expected to succeed.
        const std::int32_t value = *qav::ParseSignature(signature);
        int hashReads = 0;
        // The hash callback counts its calls, so the test can see that the guard hashes the file
        // at most once per judgement.
        const ContentVerdict guarded = JudgeContent(*machineDb, value, &userLists, [&] {
            ++hashReads;
            return qav::Sha256Hex(content.toStdString());
        });
        QVERIFY(hashReads <= 1);
        // "Unknown" and "System Signature" are the scan's texts for a file that is not a virus, so
        // both must be Clean for the guard.
        const bool virus = verdict != "Unknown" && verdict != "System Signature";
        QCOMPARE(guarded.kind, virus ? ContentVerdict::Kind::Virus : ContentVerdict::Kind::Clean);
        if (virus) {
            QCOMPARE(QString::fromStdString(guarded.virus), verdict);
            // usersOwn is expected only when the match came from the user's list and the machine
            // lists no entry with that signature.
            QCOMPARE(guarded.usersOwn, !own.isEmpty() && !vs.contains("$"));
        } else {
            // A clean verdict carries the signature that was looked up.
            QCOMPARE(guarded.signature, std::optional<std::int32_t>(value));
        }
        // The machine index says "may be a virus" exactly when its signature list contains this
        // file's signature, whatever the hashes say.
        QCOMPARE(machineDb->MayBeVirus(value), vs.contains("$"));
    }

    void interpreters()
    {
        // A script names its interpreter; an ELF program its loader.
        auto of = [](const QByteArray& bytes) {
            // InterpreterOf reads through this callback by offset and length. mid returns fewer
            // bytes, or none, past the end of the buffer.
            return InterpreterOf([&](std::uint64_t offset, std::size_t length) {
                return bytes.mid(static_cast<qsizetype>(offset), static_cast<qsizetype>(length)).toStdString();
            });
        };
        QCOMPARE(of("#!/bin/sh\necho"), std::string("/bin/sh"));
        // Only the path up to the first space is returned, not the arguments.
        QCOMPARE(of("#! /usr/bin/env python3\n"), std::string("/usr/bin/env"));
        QCOMPARE(of("#!"), std::string());
        QCOMPARE(of("MZ\x90"), std::string());
        // ELF magic followed by 0xff bytes does not parse, and gives no loader.
        QCOMPARE(of(QByteArray("\x7f" "ELF", 4) + QByteArray(60, '\xff')), std::string()); // malformed
        QFile sh("/bin/sh");
        QVERIFY(sh.open(QIODevice::ReadOnly));
        // Reads the test machine's /bin/sh and expects a loader path under /lib that names
        // ld-linux.
        const std::string loader = of(sh.readAll());
        QVERIFY2(loader.rfind("/lib", 0) == 0 && loader.find("ld-linux") != std::string::npos, loader.c_str());
        // FileNameOf returns the part after the last slash.
        QCOMPARE(std::string(FileNameOf("/usr/bin/true")), std::string("true"));
    }
};

// Runs the test slots without a GUI application. The moc include is needed because the QObject
// class is declared in this .cpp.
QTEST_GUILESS_MAIN(TstExecGuardLogic)
#include "tst_execguard_logic.moc"
