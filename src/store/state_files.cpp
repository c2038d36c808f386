#include "store/state_files.h"

#include "store/file_io.h"
#include "store/item_rule.h"

namespace qav {

bool LoadItems(const std::filesystem::path& file, TextList& list, ReadStatus* status)
{
    // Read aside first: a file that turns out too large adds nothing.
    TextList read;
    ItemStream items([&](std::string_view item) { read.Add(std::string(item)); });
    const ReadStatus s = ReadInPieces(file, kListFileMax, [&](std::string_view piece) { items.Feed(piece); });
    if (status)
        *status = s;
    if (s != ReadStatus::Ok)
        return false;
    items.Finish();
    if (list.Empty()) {
        list = std::move(read);
    } else {
        list.Reserve(list.Count() + read.Count());
        for (const auto& item : read.Items())
            list.Add(item);
    }
    if (!list.Empty())
        list.SetListIndex(0);
    return true;
}

std::string LoadVersion(const ProgramFolder& folder)
{
    auto data = ReadWholeFile(folder.Data("Version.qsm"));
    return data ? VersionText(FirstItem(*data)) : std::string();
}

void LoadList(const ProgramFolder& folder, SignatureDatabase& db, ProgramLists& lists, DatabaseHold& hold,
              LoadProblems* problems)
{
    auto load = [&](const std::filesystem::path& file, TextList& list) {
        ReadStatus status = ReadStatus::Ok;
        const bool ok = LoadItems(file, list, &status);
        if (status == ReadStatus::TooLarge && problems)
            problems->push_back(file.string() + " is larger than " + std::to_string(kListFileMax >> 20) +
                                " MB and was not read");
        return ok;
    };
    lists.SPList.Clear();
    db.version = LoadVersion(folder);
    load(folder.Data("VBase.qsm"), db.VS);
    load(folder.Data("VNames.qsm"), db.VN);
    load(folder.Options("SPList"), lists.SPList);
    load(folder.Data("QSignature.qsm"), db.QSignature);

    const bool xOk = load(folder.Options("XList"), lists.XList);
    const bool aOk = xOk && load(folder.Options("AList"), lists.AList);
    if (!xOk || !aOk || lists.XList.Empty() || lists.AList.Empty()) {
        lists.XList.Clear();
        lists.AList.Clear();
        return;
    }
    hold.Hold(folder);
}

std::optional<std::vector<OptionChange>> LoadOptions(const ProgramFolder& folder)
{
    auto data = ReadWholeFile(folder.Options("Options"));
    if (!data)
        return std::nullopt;
    return ParseOptions(*data);
}

bool SaveOptions(const ProgramFolder& folder, const OptionFlags& flags, std::string* error)
{
    return WriteFileAtomically(folder.Options("Options"), FormatOptions(flags), error);
}

std::string FormatItems(const TextList& list)
{
    std::string out;
    for (const auto& item : list.Items()) {
        out += item;
        out += "\r\n";
    }
    return out;
}

bool SaveList(const ProgramFolder& folder, const ProgramLists& lists, DatabaseHold& hold, std::string* error)
{
    auto save = [&](const char* name, const TextList& list) {
        if (list.Empty())
            return RemoveFile(folder.Options(name));
        return WriteFileAtomically(folder.Options(name), FormatItems(list), error);
    };
    bool ok = save("SPList", lists.SPList);
    if (lists.XList.Empty()) {
        // An emptied program list leaves neither file behind.
        ok = RemoveFile(folder.Options("XList")) && ok;
        ok = RemoveFile(folder.Options("AList")) && ok;
    } else {
        ok = WriteFileAtomically(folder.Options("XList"), FormatItems(lists.XList), error) && ok;
        ok = WriteFileAtomically(folder.Options("AList"), FormatItems(lists.AList), error) && ok;
    }
    hold.Release();
    return ok;
}

} // namespace qav
