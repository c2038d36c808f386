#include "store/state_files.h"

#include "store/file_io.h"
#include "store/item_rule.h"

namespace qav {

bool LoadItems(const std::filesystem::path& file, TextList& list)
{
    auto data = ReadWholeFile(file);
    if (!data)
        return false;
    // Reserve by a cheap count of line ends: most files hold one item a line.
    std::size_t lines = 0;
    for (char c : *data)
        lines += (c == '\n');
    list.Reserve(list.Count() + lines + 1);
    ForEachItem(*data, [&](std::string_view item) { list.Add(std::string(item)); });
    if (!list.Empty())
        list.SetListIndex(0);
    return true;
}

std::string LoadVersion(const ProgramFolder& folder)
{
    auto data = ReadWholeFile(folder.Data("Version.qsm"));
    return data ? VersionText(FirstItem(*data)) : std::string();
}

void LoadList(const ProgramFolder& folder, SignatureDatabase& db, ProgramLists& lists, DatabaseHold& hold)
{
    lists.SPList.Clear();
    db.version = LoadVersion(folder);
    LoadItems(folder.Data("VBase.qsm"), db.VS);
    LoadItems(folder.Data("VNames.qsm"), db.VN);
    LoadItems(folder.Options("SPList"), lists.SPList);
    LoadItems(folder.Data("QSignature.qsm"), db.QSignature);

    const bool xOk = LoadItems(folder.Options("XList"), lists.XList);
    const bool aOk = xOk && LoadItems(folder.Options("AList"), lists.AList);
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
