/*
 * Writes and reads the guard's packets, and splits a user's Lists into packets and gathers them
 * back. Writer appends little-endian fields after the type byte. Reader reads from offset 1, and
 * once a read fails it stays failed: later reads give zeros or empty texts, and Done stays false.
 * EncodeLists sends a ListsBegin, the ListItems of each list packed up to kMaxMessage, the
 * dismissed text in pieces of kMaxText, and a ListsEnd. ListsReader accepts that sequence and
 * enforces the same limits that ListsFit estimates before sending.
 */
#include "execguard/protocol.h"

#include "store/digest.h"

#include <algorithm>

namespace qav::execguard {

Writer& Writer::U8(std::uint8_t v)
{
    bytes_.push_back(static_cast<char>(v));
    return *this;
}

Writer& Writer::U32(std::uint32_t v)
{
    // Low byte first: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
}

Writer& Writer::U64(std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
}

Writer& Writer::Text(std::string_view v)
{
    // The length goes first as a U32, then the bytes themselves.
    U32(static_cast<std::uint32_t>(v.size()));
    bytes_.append(v);
    return *this;
}

Reader::Reader(std::string_view message)
    : data_(message)
{
    // An empty message fails from the start and its type stays the default Hello. A message that
    // is not empty is read from offset 1, past its type byte.
    if (message.empty())
        ok_ = false;
    else
        type_ = static_cast<Type>(static_cast<unsigned char>(message[0]));
}

bool Reader::Take(std::size_t n)
{
    // ok_ is checked first, so for an empty message, where at_ is past the end, the subtraction is
    // never reached.
    if (!ok_ || data_.size() - at_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

std::uint8_t Reader::U8()
{
    if (!Take(1))
        return 0;
    return static_cast<std::uint8_t>(data_[at_++]);
}

std::uint32_t Reader::U32()
{
    if (!Take(4))
        return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data_[at_++])) << (8 * i);
    return v;
}

std::uint64_t Reader::U64()
{
    if (!Take(8))
        return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[at_++])) << (8 * i);
    return v;
}

std::string Reader::Text(std::size_t max)
{
    const std::uint32_t n = U32();
    // The length is checked against `max` before any bytes are taken, so an oversized length fails
    // the reader without a large copy.
    if (!ok_ || n > max || !Take(n)) {
        ok_ = false;
        return {};
    }
    std::string v(data_.substr(at_, n));
    at_ += n;
    return v;
}

std::vector<std::string> EncodeLists(const Lists& lists)
{
    std::vector<std::string> out;
    out.push_back(Encode(ListsBeginMsg{lists.generation, lists.active, lists.askBeforeRun}));
    // Items as many to a message as fit; one too long for any message is sent empty.
    auto items = [&](ListKind kind, const std::vector<std::string>& list) {
        std::size_t i = 0;
        while (i < list.size()) {
            ListItemsMsg batch{kind, {}};
            // The starting size is 1 type byte, 1 kind byte and a 4-byte count.
            std::size_t size = 1 + 1 + 4;
            while (i < list.size()) {
                // An item longer than kMaxText is sent empty, so the receiving Text(kMaxText)
                // still accepts the message.
                const std::string_view item = list[i].size() <= kMaxText ? std::string_view(list[i]) : std::string_view();
                // The first item of a batch is always taken, so every batch makes progress.
                // Otherwise a batch ends when the next item's 4-byte length and text would pass
                // kMaxMessage. A list with no items sends no ListItems at all.
                if (!batch.items.empty() && size + 4 + item.size() > kMaxMessage)
                    break;
                batch.items.emplace_back(item);
                size += 4 + item.size();
                ++i;
            }
            out.push_back(Encode(batch));
        }
    };
    items(ListKind::Names, lists.names);
    items(ListKind::Actions, lists.actions);
    items(ListKind::System, lists.system);
    items(ListKind::Viruses, lists.viruses);
    // A dismissed text of 10000 bytes goes as pieces of 4096, 4096 and 1808 bytes, in order, and
    // the reader joins them. An empty text sends no piece.
    for (std::size_t at = 0; at < lists.dismissed.size(); at += kMaxText)
        out.push_back(Encode(ListItemsMsg{ListKind::Dismissed, {lists.dismissed.substr(at, kMaxText)}}));
    // The end message repeats the generation, and the reader checks it against the one the begin
    // message gave.
    out.push_back(Encode(ListsEndMsg{lists.generation}));
    return out;
}

bool ListsFit(const Lists& lists)
{
    std::size_t bytes = 0, system = 0;
    // Counts 16 bytes per item plus its text, capped at kMaxText, just as ListsReader counts
    // bytes.
    for (const auto* list : {&lists.names, &lists.actions, &lists.system, &lists.viruses})
        for (const auto& item : *list)
            bytes += std::min(item.size(), kMaxText) + 16;
    // System texts cost 2 bytes each beyond their text here, as ListsReader counts them.
    for (const auto& item : lists.system)
        system += std::min(item.size(), kMaxText) + 2;
    // The dismissed names go in pieces of kMaxText, each counted as an item.
    bytes += lists.dismissed.size() + (lists.dismissed.size() / kMaxText + 1) * 16;
    return bytes <= kMaxListBytes && system <= kMaxSearchedText && lists.dismissed.size() <= kMaxSearchedText &&
           lists.names.size() <= kMaxListItems && lists.actions.size() <= kMaxListItems &&
           lists.system.size() <= kMaxListItems && lists.viruses.size() <= kMaxListItems;
}

std::string VirusItem(std::int32_t signature, std::string_view sha256, std::string_view name)
{
    std::string item = std::to_string(signature);
    item += ' ';
    // A hash line that is no SHA-256 leaves the signature alone to decide,
    // as for the scans; sent as none (it may hold a space, too).
    item += IsHashText(sha256) ? sha256 : std::string_view("-");
    item += ' ';
    item += name;
    // Cut to kMaxText, so EncodeLists sends the item and does not replace it with an empty one.
    return item.size() <= kMaxText ? item : item.substr(0, kMaxText);
}

bool ListsReader::Take(std::string_view packet)
{
    // The type comes from the first byte. An empty packet reads as Hello and ends up at the
    // default case.
    switch (Reader(packet).Kind()) {
    case Type::ListsBegin: {
        const auto begin = Decode<ListsBeginMsg>(packet);
        if (!begin)
            return false;
        // A new ListsBegin throws away anything gathered before, finished or not, and resets the
        // byte count.
        lists_ = Lists();
        bytes_ = 0;
        lists_.generation = begin->generation;
        lists_.active = begin->active;
        lists_.askBeforeRun = begin->askBeforeRun;
        begun_ = true;
        finished_ = false;
        return true;
    }
    case Type::ListItems: {
        // Items are accepted only after a ListsBegin and before its ListsEnd.
        if (!begun_ || finished_)
            return false;
        auto items = Decode<ListItemsMsg>(packet);
        if (!items)
            return false;
        std::vector<std::string>* list = nullptr;
        switch (items->kind) {
        case ListKind::Names: list = &lists_.names; break;
        case ListKind::Actions: list = &lists_.actions; break;
        case ListKind::System: list = &lists_.system; break;
        case ListKind::Viruses: list = &lists_.viruses; break;
        case ListKind::Dismissed: break;
        // An unknown kind is rejected. Dismissed has no vector, so `list` stays null and its
        // pieces are appended to the text.
        default: return false;
        }
        // The count is checked against the items gathered so far in that list plus this batch.
        if (list && list->size() + items->items.size() > kMaxListItems)
            return false;
        // The system list is recounted from what has been gathered, at 2 bytes per item beyond its
        // text.
        std::size_t system = 0;
        if (items->kind == ListKind::System)
            for (const auto& s : lists_.system)
                system += s.size() + 2;
        for (std::string& item : items->items) {
            // Every item counts toward kMaxListBytes, dismissed pieces included, at its size plus
            // 16.
            bytes_ += item.size() + 16;
            if (bytes_ > kMaxListBytes)
                return false;
            if (!list) {
                lists_.dismissed += item;
                if (lists_.dismissed.size() > kMaxSearchedText)
                    return false;
                continue;
            }
            if (items->kind == ListKind::System && (system += item.size() + 2) > kMaxSearchedText)
                return false;
            list->push_back(std::move(item));
        }
        return true;
    }
    case Type::ListsEnd: {
        const auto end = Decode<ListsEndMsg>(packet);
        // The end must follow a begin, must not come twice, and must carry the begin's generation.
        // Afterwards begun_ is false, so more items need a new ListsBegin.
        if (!begun_ || finished_ || !end || end->generation != lists_.generation)
            return false;
        finished_ = true;
        begun_ = false;
        return true;
    }
    default: return false;
    }
}

} // namespace qav::execguard
