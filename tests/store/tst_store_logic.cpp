// Parsing and formatting of the stored files, and list lookups.

#include "store/database.h"
#include "store/desktop_entry.h"
#include "store/item_rule.h"
#include "store/keyed_hash.h"
#include "store/options_format.h"
#include "store/text_list.h"

#include <QtTest>

using namespace qav;

// Checks the text logic behind the stored files with Qt data-driven tests: each *_data slot adds
// named rows and the slot of the same name fetches them and compares. Item files are read three
// ways (whole, by first item, and as a stream fed in two pieces), and all three must agree.
// StoredForm output must parse back to the same single item, and options, exec values and
// autostart entries must survive formatting and reading back. TextList lookups are checked for
// case, duplicates, removal and counts beyond 16 bits. The metatype declaration registers
// std::vector<std::string> with Qt's metatype system.
Q_DECLARE_METATYPE(std::vector<std::string>)

class TstStoreLogic : public QObject {
    Q_OBJECT
private slots:
    // Taken together, the rows show that CR LF, LF or a lone CR each end a line, and that a last
    // line without an ending still counts. An empty file gives no items at all, while a blank line
    // gives one empty item.
    void itemRule_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("empty file") << QByteArray() << QStringList{};
        QTest::newRow("one item a line") << QByteArray("a\r\nb\r\nc\r\n") << QStringList{"a", "b", "c"};
        QTest::newRow("no final line end") << QByteArray("a\r\nb") << QStringList{"a", "b"};
        QTest::newRow("blank line is an empty item") << QByteArray("a\r\n\r\nb\r\n") << QStringList{"a", "", "b"};
        QTest::newRow("comma splits") << QByteArray("Virus, Win32\r\n") << QStringList{"Virus", "Win32"};
        QTest::newRow("trailing comma") << QByteArray("a,\r\n") << QStringList{"a", ""};
        // Only leading spaces are dropped; trailing spaces stay in the item, as the expected "a b
        // " shows.
        QTest::newRow("leading spaces dropped") << QByteArray("   a b  \r\n") << QStringList{"a b  "};
        QTest::newRow("quotes protect commas") << QByteArray("\"a,b\",c\r\n") << QStringList{"a,b", "c"};
        // Once a quoted item closes, everything up to the next comma is discarded rather than
        // added to it.
        QTest::newRow("text after closing quote dropped") << QByteArray("\"a\"xyz,b\r\n") << QStringList{"a", "b"};
        // An unclosed quote protects commas only up to the line end; the next line starts
        // unquoted, giving "c".
        QTest::newRow("unclosed quote runs to line end") << QByteArray("\"a,b\r\nc\r\n") << QStringList{"a,b", "c"};
        QTest::newRow("LF-only lines") << QByteArray("a\nb\n\nc") << QStringList{"a", "b", "", "c"};
        QTest::newRow("lone CR ends a line") << QByteArray("a\rb\r") << QStringList{"a", "b"};
        // The explicit length keeps the embedded NUL byte that a C string would stop at. The
        // expected items show that a quote opening just before a CR gives an empty item.
        QTest::newRow("binary garbage") << QByteArray("\x00\xff,\"\r\x01", 6)
                                        << QStringList{QString::fromLatin1("\x00\xff", 2), "", "\x01"};
    }
    void itemRule()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, items);
        // ParseItems takes a string_view over the raw bytes, so NUL and high bytes pass through.
        // fromLatin1 maps each byte to exactly one QChar, so the lists compare byte for byte.
        const auto got = ParseItems(std::string_view(file.constData(), file.size()));
        QStringList gotList;
        for (const auto& s : got)
            gotList << QString::fromLatin1(s.data(), static_cast<int>(s.size()));
        QCOMPARE(gotList, items);
        // FirstItem must agree with the first element of the full parse, and must give an empty
        // string when the file holds no items.
        const std::string first = FirstItem(std::string_view(file.constData(), file.size()));
        QCOMPARE(QString::fromLatin1(first.data(), static_cast<int>(first.size())),
                 items.isEmpty() ? QString() : items.first());

        // Read in pieces cut at every place (a CR LF cut in two included):
        // the same items.
        for (qsizetype cut = 0; cut <= file.size(); ++cut) {
            std::vector<std::string> streamed;
            // The callback receives each finished item as a view, which is copied into streamed.
            // The lambda captures streamed by reference, so streamed must outlive the stream.
            ItemStream stream([&](std::string_view item) { streamed.emplace_back(item); });
            stream.Feed(std::string_view(file.constData(), cut));
            stream.Feed(std::string_view(file.constData() + cut, file.size() - cut));
            // Finish comes after both pieces, so an item still open at the end of the input (the
            // "b" of "a\r\nb") must be delivered before the comparison.
            stream.Finish();
            QCOMPARE(streamed, got);
        }
    }

    // Items that need protecting get wrapped in quotes. Items that no line could hold give no
    // stored form: a leading quote, a quote together with a comma, or any line break.
    void storedForm_data()
    {
        QTest::addColumn<QByteArray>("item");
        QTest::addColumn<QByteArray>("form"); // empty: no line can hold it
        QTest::addColumn<bool>("storable");
        QTest::newRow("plain") << QByteArray("firefox-esr") << QByteArray("firefox-esr") << true;
        QTest::newRow("empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("comma") << QByteArray("a,b") << QByteArray("\"a,b\"") << true;
        QTest::newRow("leading space") << QByteArray(" a") << QByteArray("\" a\"") << true;
        QTest::newRow("leading quote") << QByteArray("\"a") << QByteArray() << false;
        // An inner quote is stored as it is, because in the reading rows only a quote at the start
        // of an item opens quoting.
        QTest::newRow("inner quote") << QByteArray("a\"b") << QByteArray("a\"b") << true;
        QTest::newRow("comma and quote") << QByteArray("a,\"b") << QByteArray() << false;
        QTest::newRow("LF") << QByteArray("zzq\nevil") << QByteArray() << false;
        QTest::newRow("CR LF") << QByteArray("av\r\nzzqsubsys") << QByteArray() << false;
    }
    void storedForm()
    {
        // What is written reads back as the same single item.
        QFETCH(QByteArray, item);
        QFETCH(QByteArray, form);
        QFETCH(bool, storable);
        const auto got = StoredForm(item.toStdString());
        QCOMPARE(got.has_value(), storable);
        if (!got)
            return;
        QCOMPARE(QByteArray::fromStdString(*got), form);
        // Appending CR LF turns the form into one complete line, which must parse to exactly one
        // item equal to the input. This includes the empty item, stored as an empty line.
        QCOMPARE(ParseItems(*got + "\r\n"), std::vector<std::string>{item.toStdString()});
    }

    // VersionText trims spaces, drops leading zeros and strips trailing zeros of a fraction
    // ("4.70" becomes "4.7"). Anything other than a plain decimal, such as "v12", "12abc" or "4.",
    // gives empty text.
    void versionText_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "12"
                               << "12";
        QTest::newRow("leading zeros") << "012"
                                       << "12";
        QTest::newRow("beyond 16 bits") << "1000000"
                                        << "1000000";
        QTest::newRow("spaces") << " 7 "
                                << "7";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("not a number") << "v12"
                                      << "";
        QTest::newRow("trailing junk") << "12abc"
                                       << "";
        QTest::newRow("a fraction") << "4.70"
                                    << "4.7";
        QTest::newRow("a point without digits") << "4."
                                                << "";
    }
    void versionText()
    {
        QFETCH(QString, item);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(VersionText(item.toStdString())), shown);
    }

    void optionsParse()
    {
        // Exact, case-sensitive whole lines; the last occurrence wins; the
        // header is not needed; CR LF and LF both read.
        const std::string file = "AV_True\r\nav_true\r\nSP_True \r\nRT_True\nAV_False\r\nML_True\r\nXX_True\r\n";
        // Trace: "av_true" fails the case check, "SP_True " has a trailing space and "XX_True"
        // names no flag, so four changes remain in file order. AV appears twice, so applying them
        // in order leaves AV false.
        const auto changes = ParseOptions(file);
        const std::vector<OptionChange> want = {
            {OptionFlag::AV, true}, {OptionFlag::RT, true}, {OptionFlag::AV, false}, {OptionFlag::ML, true}};
        // Checking the size first gives a readable failure before the whole-vector comparison.
        QCOMPARE(changes.size(), want.size());
        QVERIFY(changes == want);
    }

    void optionsFormatRoundTrip()
    {
        OptionFlags f;
        f.AV = true;
        f.DV = true;
        f.ML = true;
        // The expected text shows a header line, then one Name_True or Name_False line per flag in
        // the fixed order AV, SP, RT, DV, SL, ML, each ending in CR LF.
        const std::string text = FormatOptions(f);
        QCOMPARE(
            QByteArray::fromStdString(text),
            QByteArray("Quarlin-AV Options\r\nAV_True\r\nSP_False\r\nRT_False\r\nDV_True\r\nSL_False\r\nML_True\r\n"));
        OptionFlags back;
        // The header line matches no flag, so it yields no change. Applying the changes in order
        // rebuilds every flag from the text.
        for (auto [flag, value] : ParseOptions(text))
            back[flag] = value;
        QVERIFY(back == f);
    }

    void keyedHash()
    {
        // The reference vectors of SipHash-2-4: key 00..0f, messages 00..(n-1).
        const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
        std::string message;
        // The message holds bytes 0 through 14. Its first 8 bytes alone make exactly one full
        // 64-bit block, and the empty message makes none.
        for (int i = 0; i < 15; ++i)
            message.push_back(static_cast<char>(i));
        QCOMPARE(SipHash24(key, ""), 0x726fdb47dd0e0e31ull);
        QCOMPARE(SipHash24(key, message), 0xa129ca6149be45e5ull);
        QCOMPARE(SipHash24(key, message.substr(0, 8)), 0x93f5f5799a932462ull);
        // The process's own key is not a fixed one.
        QVERIFY(KeyedHash("quarlin") != SipHash24(SipKey{}, "quarlin"));
    }

    void listLookup()
    {
        // Entries "a", "B", "b", "a", "" sit at indexes 0 to 4; the "a" at 3 is a duplicate.
        TextList l;
        for (const char* s : {"a", "B", "b", "a", ""})
            l.Add(s);
        l.SetListIndex(4);
        QVERIFY(!l.Find("A"));      // case-sensitive
        QCOMPARE(l.ListIndex(), 4); // selection stays where it was
        QVERIFY(l.Find("a"));
        QCOMPARE(l.ListIndex(), 0); // the first equal entry
        QVERIFY(l.Find("b"));
        QCOMPARE(l.ListIndex(), 2);
        QVERIFY(l.Find("")); // an empty entry is found like any other
        QCOMPARE(l.ListIndex(), 4);
        // After removing index 0 the entries are "B", "b", "a", "", so the second "a", once at 3,
        // must now be reported at 2.
        l.Remove(0);
        QCOMPARE(l.IndexOf("a").value(), std::size_t(2)); // index follows changes
    }

    void largeListLookup()
    {
        // Beyond 16-bit counts, through the index.
        TextList l;
        // i % 70000 makes the values 0 to 29999 appear twice (at i and at i + 70000) and the
        // values 30000 to 69999 once.
        for (int i = 0; i < 100000; ++i)
            l.Add(std::to_string(i % 70000));
        QCOMPARE(l.Count(), std::size_t(100000));
        QCOMPARE(l.IndexOf("69999").value(), std::size_t(69999));
        QCOMPARE(l.IndexOf("5").value(), std::size_t(5)); // first of two equal entries
        QVERIFY(!l.IndexOf("70000"));
        // Overwriting index 5 leaves the copy at 70005 as the only "5", so the lookup must stop
        // reporting the changed slot.
        l.Set(5, "x");
        QCOMPARE(l.IndexOf("5").value(), std::size_t(70005));
    }

    // The paths carry spaces, shell-special characters, backslashes and percent signs, including a
    // "%f" that a desktop file would read as a field code.
    void execQuoting_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("plain") << "/opt/quarlin/quarlin-av";
        QTest::newRow("spaces") << "/home/a b/Quarlin AV/quarlin-av";
        QTest::newRow("quote dollar backtick") << "/tmp/\"x\"/$HOME/`id`/q";
        QTest::newRow("backslash and percent") << "/tmp/a\\b/100%/%f";
    }
    void execQuoting()
    {
        QFETCH(QString, program);
        const std::string exec = ExecValueFor(program.toStdString());
        // Every row expects the value to be wrapped in double quotes, even a plain path.
        QVERIFY(exec.front() == '"');
        QCOMPARE(QString::fromStdString(ProgramOfExecValue(exec).value()), program);
        // AutostartEntry builds a whole desktop entry whose first argument is its name; reading it
        // back must give the same program path.
        const std::string entry = AutostartEntry("Quarlin-AV", program.toStdString());
        QCOMPARE(QString::fromStdString(ProgramOfAutostartEntry(entry).value()), program);
    }

    void execQuotingBytes()
    {
        // The rules' own example: a backslash inside quotes is written \\\\ in the file.
        QCOMPARE(QString::fromStdString(ExecValueFor("a\\b")), QString("\"a\\\\\\\\b\""));
        // A percent sign is doubled to %% so that it is not read as a field code.
        QCOMPARE(QString::fromStdString(ExecValueFor("50%")), QString("\"50%%\""));
    }

    void autostartEntryReading()
    {
        // An unquoted Exec yields only its first word; the arguments after the space are dropped.
        QCOMPARE(QString::fromStdString(ProgramOfAutostartEntry("[Desktop Entry]\nExec=/usr/bin/x --flag\n").value()),
                 QString("/usr/bin/x"));
        // Hidden=true, or an autostart-enabled key set to false, turns the entry off, so no
        // program is reported. The fourth check shows that spaces around "=" are accepted and that
        // the key counts even before Exec.
        QVERIFY(!ProgramOfAutostartEntry("[Desktop Entry]\nExec=/usr/bin/x\nHidden=true\n"));
        QVERIFY(!ProgramOfAutostartEntry("[Desktop Entry]\nExec=/usr/bin/x\nX-GNOME-Autostart-enabled=false\n"));
        QVERIFY(!ProgramOfAutostartEntry("[Desktop Entry]\nX-GNOME-Autostart-enabled = false\nExec=/usr/bin/x\n"));
        QVERIFY(ProgramOfAutostartEntry("[Desktop Entry]\nExec=/usr/bin/x\nX-GNOME-Autostart-enabled=true\n"));
        // An Exec outside the [Desktop Entry] group counts for nothing, and an empty text has no
        // program.
        QVERIFY(!ProgramOfAutostartEntry("[Other]\nExec=/usr/bin/x\n"));
        QVERIFY(!ProgramOfAutostartEntry(""));
    }
};

QTEST_GUILESS_MAIN(TstStoreLogic)
#include "tst_store_logic.moc"
