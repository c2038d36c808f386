#pragma once
// What the exec guard (quarlin-execguard, as root) and a user's tray program
// say to each other over the guard's socket: one message a packet
// (SOCK_SEQPACKET), at most kMaxMessage bytes, a type byte and then its
// fields: numbers little-endian, texts as a 32-bit length and the bytes.
// docs/execguard-protocol.md gives every message. A reader that finds a
// message malformed - cut short, too long, with bytes left over, of a type
// it does not know - stops reading that connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qav::execguard {

inline constexpr std::uint32_t kVersion = 3;
inline constexpr std::size_t kMaxMessage = 64 * 1024;
inline constexpr std::size_t kMaxText = 4096;           // a name or a path
inline constexpr std::size_t kMaxListItems = 1u << 20;  // one list, over all its messages
// What one connection's lists may hold in all, counting 16 bytes for each
// item besides its text: far above any real program list, and small enough
// that the helper's memory stays bounded whoever sends.
inline constexpr std::size_t kMaxListBytes = 4u << 20;
// The texts searched in whole for every start (the dismissed names, the
// system processes joined): kept short, so that each start costs little.
inline constexpr std::size_t kMaxSearchedText = 64u << 10;

enum class Type : std::uint8_t {
    // From the tray program.
    Hello = 1,      // version
    ListsBegin = 2, // generation, active, askBeforeRun
    ListItems = 3,  // kind, count, the items
    ListsEnd = 4,   // generation
    Verdict = 5,    // question id, allow
    Pong = 6,       // sequence number
    // From the exec guard.
    Welcome = 64, // version, deadline in ms, fails closed
    Ask = 65,     // question id, name, path, device, inode, size, deadline in ms
    Cancel = 66,  // question id, reason
    Blocked = 67, // name, path
    Ping = 68,    // sequence number
    Note = 69,       // kind, count, name
    ListsTaken = 70, // generation: the lists of that generation are in use
    VirusRefused = 71, // name, path, virus
};

enum class ListKind : std::uint8_t {
    Names = 1,     // the program list's names (XList)
    Actions = 2,   // its actions (AList)
    System = 3,    // the system processes (SPList)
    Dismissed = 4, // a piece of the dismissed-names text (IList), joined in order
    Viruses = 5,   // viruses of the user's database the machine's lacks: "signature sha256|- name"
};

enum class CancelReason : std::uint8_t {
    Deadline = 1, // nobody answered in time: the program was let start
    Gone = 2,     // the process that was starting it has ended
};

enum class NoteKind : std::uint8_t {
    TooManyQuestions = 1, // an unknown program let start without asking: questions enough are open
};

class Writer {
public:
    explicit Writer(Type t) { bytes_.push_back(static_cast<char>(t)); }
    Writer& U8(std::uint8_t v);
    Writer& U32(std::uint32_t v);
    Writer& U64(std::uint64_t v);
    Writer& Text(std::string_view v);
    const std::string& Bytes() const { return bytes_; }
    std::size_t Size() const { return bytes_.size(); }

private:
    std::string bytes_;
};

class Reader {
public:
    explicit Reader(std::string_view message);
    Type Kind() const { return type_; }
    std::uint8_t U8();
    std::uint32_t U32();
    std::uint64_t U64();
    bool Flag() { return U8() != 0; }
    // A text of at most `max` bytes.
    std::string Text(std::size_t max = kMaxText);
    // True when every field was there and nothing is left over.
    bool Done() const { return ok_ && at_ == data_.size(); }
    bool Ok() const { return ok_; }
    std::size_t Left() const { return ok_ ? data_.size() - at_ : 0; }
    // What was read does not fit its message: malformed.
    void Fail() { ok_ = false; }

private:
    bool Take(std::size_t n);
    std::string_view data_;
    std::size_t at_ = 1;
    Type type_ = Type::Hello;
    bool ok_ = true;
};

// Each message once: its fields, written and read by the same code on both
// ends (the helper, the tray program's link, the tests). `Encode` gives the
// packet; `Decode` gives the message, or nothing when the packet is another
// type or malformed (cut short, bytes left over, a text over its limit).
struct HelloMsg {
    static constexpr Type kType = Type::Hello;
    bool operator==(const HelloMsg&) const = default;
    std::uint32_t version = kVersion;
    void Write(Writer& w) const { w.U32(version); }
    void Read(Reader& r) { version = r.U32(); }
};
struct WelcomeMsg {
    static constexpr Type kType = Type::Welcome;
    bool operator==(const WelcomeMsg&) const = default;
    std::uint32_t version = kVersion;
    std::uint32_t deadlineMs = 0;
    // A start the guard cannot judge in time is refused, not let go on.
    bool failsClosed = false;
    void Write(Writer& w) const { w.U32(version).U32(deadlineMs).U8(failsClosed ? 1 : 0); }
    void Read(Reader& r) { version = r.U32(), deadlineMs = r.U32(), failsClosed = r.Flag(); }
};
// The lists come as a ListsBegin, the items of each list in as many
// ListItems as it takes, and a ListsEnd (EncodeLists, ListsReader).
struct ListsBeginMsg {
    static constexpr Type kType = Type::ListsBegin;
    bool operator==(const ListsBeginMsg&) const = default;
    std::uint64_t generation = 0;
    bool active = false;
    bool askBeforeRun = false;
    void Write(Writer& w) const { w.U64(generation).U8(active ? 1 : 0).U8(askBeforeRun ? 1 : 0); }
    void Read(Reader& r) { generation = r.U64(), active = r.Flag(), askBeforeRun = r.Flag(); }
};
struct ListItemsMsg {
    static constexpr Type kType = Type::ListItems;
    bool operator==(const ListItemsMsg&) const = default;
    ListKind kind = ListKind::Names;
    std::vector<std::string> items;
    void Write(Writer& w) const
    {
        w.U8(static_cast<std::uint8_t>(kind)).U32(static_cast<std::uint32_t>(items.size()));
        for (const std::string& item : items)
            w.Text(item);
    }
    void Read(Reader& r)
    {
        kind = static_cast<ListKind>(r.U8());
        const std::uint32_t count = r.U32();
        // Each item takes at least its length field: a count the message cannot hold is a lie.
        if (count > r.Left() / 4)
            return r.Fail();
        items.reserve(count);
        for (std::uint32_t i = 0; i < count && r.Ok(); ++i)
            items.push_back(r.Text());
    }
};
struct ListsEndMsg {
    static constexpr Type kType = Type::ListsEnd;
    bool operator==(const ListsEndMsg&) const = default;
    std::uint64_t generation = 0;
    void Write(Writer& w) const { w.U64(generation); }
    void Read(Reader& r) { generation = r.U64(); }
};
struct VerdictMsg {
    static constexpr Type kType = Type::Verdict;
    bool operator==(const VerdictMsg&) const = default;
    std::uint64_t question = 0;
    bool allow = false;
    void Write(Writer& w) const { w.U64(question).U8(allow ? 1 : 0); }
    void Read(Reader& r) { question = r.U64(), allow = r.Flag(); }
};
struct PingMsg {
    static constexpr Type kType = Type::Ping;
    bool operator==(const PingMsg&) const = default;
    std::uint64_t sequence = 0;
    void Write(Writer& w) const { w.U64(sequence); }
    void Read(Reader& r) { sequence = r.U64(); }
};
struct PongMsg {
    static constexpr Type kType = Type::Pong;
    bool operator==(const PongMsg&) const = default;
    std::uint64_t sequence = 0;
    void Write(Writer& w) const { w.U64(sequence); }
    void Read(Reader& r) { sequence = r.U64(); }
};
// A program file about to start, as the kernel opened it: the tray checks
// that what it reads at `path` is this file (device, inode, size).
struct AskMsg {
    static constexpr Type kType = Type::Ask;
    bool operator==(const AskMsg&) const = default;
    std::uint64_t question = 0;
    std::string name, path;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::uint32_t deadlineMs = 0;
    void Write(Writer& w) const { w.U64(question).Text(name).Text(path).U64(device).U64(inode).U64(size).U32(deadlineMs); }
    void Read(Reader& r)
    {
        question = r.U64(), name = r.Text(), path = r.Text();
        device = r.U64(), inode = r.U64(), size = r.U64(), deadlineMs = r.U32();
    }
};
struct CancelMsg {
    static constexpr Type kType = Type::Cancel;
    bool operator==(const CancelMsg&) const = default;
    std::uint64_t question = 0;
    CancelReason reason = CancelReason::Deadline;
    void Write(Writer& w) const { w.U64(question).U8(static_cast<std::uint8_t>(reason)); }
    void Read(Reader& r) { question = r.U64(), reason = static_cast<CancelReason>(r.U8()); }
};
struct BlockedMsg {
    static constexpr Type kType = Type::Blocked;
    bool operator==(const BlockedMsg&) const = default;
    std::string name, path;
    void Write(Writer& w) const { w.Text(name).Text(path); }
    void Read(Reader& r) { name = r.Text(), path = r.Text(); }
};
struct VirusRefusedMsg {
    static constexpr Type kType = Type::VirusRefused;
    bool operator==(const VirusRefusedMsg&) const = default;
    std::string name, path, virus;
    void Write(Writer& w) const { w.Text(name).Text(path).Text(virus); }
    void Read(Reader& r) { name = r.Text(), path = r.Text(), virus = r.Text(); }
};
struct NoteMsg {
    static constexpr Type kType = Type::Note;
    bool operator==(const NoteMsg&) const = default;
    NoteKind kind = NoteKind::TooManyQuestions;
    std::uint32_t count = 1; // how many such starts since the last note
    std::string name;        // the last of them
    void Write(Writer& w) const { w.U8(static_cast<std::uint8_t>(kind)).U32(count).Text(name); }
    void Read(Reader& r) { kind = static_cast<NoteKind>(r.U8()), count = r.U32(), name = r.Text(); }
};
struct ListsTakenMsg {
    static constexpr Type kType = Type::ListsTaken;
    bool operator==(const ListsTakenMsg&) const = default;
    std::uint64_t generation = 0;
    void Write(Writer& w) const { w.U64(generation); }
    void Read(Reader& r) { generation = r.U64(); }
};

template <typename M>
std::string Encode(const M& m)
{
    Writer w(M::kType);
    m.Write(w);
    return w.Bytes();
}

template <typename M>
std::optional<M> Decode(std::string_view packet)
{
    Reader r(packet);
    if (!r.Ok() || r.Kind() != M::kType)
        return std::nullopt;
    M m;
    m.Read(r);
    if (!r.Done())
        return std::nullopt;
    return m;
}

// The lists as the tray program sends them, whole.
struct Lists {
    bool operator==(const Lists&) const = default;
    std::uint64_t generation = 0;
    bool active = false;       // the anti-virus is switched on
    bool askBeforeRun = false; // "Ask Before Unknown Programs Start"
    std::vector<std::string> names, actions, system;
    std::string dismissed;
    // Virus signatures of the user's own database that the machine's lacks,
    // each "SIGNATURE SHA256 NAME" (the hash "-" where the database has none).
    std::vector<std::string> viruses;
};
// One item of Lists::viruses; a hash that is no SHA-256 is sent as none.
std::string VirusItem(std::int32_t signature, std::string_view sha256, std::string_view name);
std::vector<std::string> EncodeLists(const Lists& lists);
// Whether the guard takes lists this large (kMaxListBytes, kMaxSearchedText).
bool ListsFit(const Lists& lists);

// Gathers a Lists from its messages; Finished() once the ListsEnd came.
class ListsReader {
public:
    // False when the packet is none of the lists' messages, is malformed,
    // does not fit what came before, or breaks a limit (kMaxListItems,
    // kMaxListBytes, kMaxSearchedText).
    bool Take(std::string_view packet);
    // The bytes the lists being gathered hold, as kMaxListBytes counts them.
    std::size_t Bytes() const { return bytes_; }
    bool Finished() const { return finished_; }
    Lists& Result() { return lists_; }

private:
    Lists lists_;
    std::size_t bytes_ = 0;
    bool begun_ = false;
    bool finished_ = false;
};

} // namespace qav::execguard
