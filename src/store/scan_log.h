#pragma once
// The scan log's lines: a header, then one block per file and closing lines,
// joined by CR LF.

#include <string>
#include <string_view>

namespace qav {

inline constexpr std::string_view kLogHeader = "Q-Scanner Log:";

class ScanLog {
public:
    void ResetLog() { text_ = kLogHeader; }
    void AddLOG(std::string_view line)
    {
        text_ += "\r\n";
        text_ += line;
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_{kLogHeader};
};

} // namespace qav
