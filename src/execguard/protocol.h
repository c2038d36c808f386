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
#include <string>
#include <string_view>
#include <vector>

namespace qav::execguard {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kMaxMessage = 64 * 1024;
inline constexpr std::size_t kMaxText = 4096;           // a name or a path
inline constexpr std::size_t kMaxListItems = 1u << 20;  // one list, over all its messages
inline constexpr std::size_t kMaxDismissed = 16u << 20; // the dismissed-names text

enum class Type : std::uint8_t {
    // From the tray program.
    Hello = 1,      // version
    ListsBegin = 2, // generation, active, askBeforeRun
    ListItems = 3,  // kind, count, the items
    ListsEnd = 4,   // generation
    Verdict = 5,    // question id, allow
    Pong = 6,       // sequence number
    // From the exec guard.
    Welcome = 64, // version, deadline in ms
    Ask = 65,     // question id, name, path, device, inode, size, deadline in ms
    Cancel = 66,  // question id, reason
    Blocked = 67, // name, path
    Ping = 68,    // sequence number
    Note = 69,       // kind, name
    ListsTaken = 70, // generation: the lists of that generation are in use
};

enum class ListKind : std::uint8_t {
    Names = 1,     // the program list's names (XList)
    Actions = 2,   // its actions (AList)
    System = 3,    // the system processes (SPList)
    Dismissed = 4, // a piece of the dismissed-names text (IList), joined in order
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

private:
    bool Take(std::size_t n);
    std::string_view data_;
    std::size_t at_ = 1;
    Type type_ = Type::Hello;
    bool ok_ = true;
};

// The lists as the tray program sends them: a ListsBegin, the items of each
// list in as many ListItems as it takes, a ListsEnd.
struct Lists {
    std::uint64_t generation = 0;
    bool active = false;       // the anti-virus is switched on
    bool askBeforeRun = false; // "Ask Before Unknown Programs Start"
    std::vector<std::string> names, actions, system;
    std::string dismissed;
};
std::vector<std::string> EncodeLists(const Lists& lists);

// Gathers a Lists from its messages; Finished() once the ListsEnd came.
class ListsReader {
public:
    // False when the message does not fit what came before, or breaks a limit.
    bool Take(Reader& r);
    bool Finished() const { return finished_; }
    Lists& Result() { return lists_; }

private:
    Lists lists_;
    bool begun_ = false;
    bool finished_ = false;
};

} // namespace qav::execguard
