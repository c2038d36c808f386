/*
 * Implements the update rules that need no network: state texts, parsing the server address,
 * reading version numbers, and expanding a version range into file names. The server's version
 * body and the local shown version both go through Trim and WholePart, so they are read the same
 * way. ParseServer splits the text into scheme, host and port and checks each part. DownloadList
 * builds its names from kVersionFiles.
 */
#include "update/update_plan.h"

#include "update/version_files.h"

#include <charconv>

namespace qav::update {
namespace {

bool Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && Blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && Blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Accepts only text that is all digits and fits in 64 bits. "12a" fails because from_chars stops
// before the end, empty text fails its own check, and a value past UINT64_MAX fails on the error
// code.
std::optional<std::uint64_t> WholeNumber(std::string_view s)
{
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

} // namespace

const char* StateText(UpdateState state)
{
    switch (state) {
    case UpdateState::Idle: return "Update Status";
    case UpdateState::Connecting: return "Connecting";
    case UpdateState::Connected: return "Connected";
    case UpdateState::Checking: return "Checking";
    case UpdateState::VersionOk: return "Version OK";
    case UpdateState::Updating: return "Updating";
    case UpdateState::UpdateOk: return "Update OK";
    case UpdateState::UpdateError: return "Update Error";
    }
    return "";
}

std::string Server::Url() const
{
    return scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
           (port ? ":" + std::to_string(port) : std::string());
}

std::optional<Server> ParseServer(std::string_view text, std::string* error)
{
    auto fail = [&](const char* why) -> std::optional<Server> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    text = Trim(text);
    Server s;
    const std::size_t colon = text.find("://");
    if (colon == std::string_view::npos)
        return fail("the update server must be written as http://host[:port] or https://host[:port]");
    s.scheme = std::string(text.substr(0, colon));
    for (char& c : s.scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (s.scheme != "http" && s.scheme != "https")
        return fail("the update server must use http or https");
    std::string_view rest = text.substr(colon + 3);
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.find_first_of("/?#@ \t\r\n\\") != std::string_view::npos)
        return fail("the update server is a scheme, a host and a port only (no path, user or query)");
    std::string_view host = rest, port;
    if (!rest.empty() && rest.front() == '[') { // an IPv6 address
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return fail("the update server's address has no closing ]");
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 1);
        if (!port.empty() && port.front() != ':')
            return fail("the update server's address is followed by something other than a port");
        if (!port.empty())
            port.remove_prefix(1);
    } else if (const std::size_t c = rest.rfind(':'); c != std::string_view::npos) {
        host = rest.substr(0, c);
        port = rest.substr(c + 1);
    }
    if (host.empty())
        return fail("the update server has no host");
    s.host = std::string(host);
    if (!port.empty()) {
        const auto p = WholeNumber(port);
        if (!p || *p == 0 || *p > 65535)
            return fail("the update server's port is not a number from 1 to 65535");
        s.port = static_cast<int>(*p);
    } else if (rest.size() && rest.back() == ':') {
        return fail("the update server's port is empty");
    }
    return s;
}

// The whole part of a number in decimal digits with an optional fraction
// ("14", "14.5"): the fraction is dropped.
std::optional<std::uint64_t> WholePart(std::string_view t)
{
    if (const std::size_t point = t.find('.'); point != std::string_view::npos) {
        const std::string_view fraction = t.substr(point + 1);
        if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        t = t.substr(0, point);
    }
    // At most 19 digits always fits in 64 bits, so WholeNumber cannot overflow here. "14.5" gives
    // 14, while "14." and ".5" are rejected.
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return WholeNumber(t);
}

std::optional<std::uint64_t> ParseServerVersion(std::string_view body)
{
    return WholePart(Trim(body));
}

std::uint64_t LocalVersion(std::string_view shown)
{
    return WholePart(Trim(shown)).value_or(0);
}

std::vector<std::string> DownloadList(std::uint64_t local, std::uint64_t server, bool withSignatures)
{
    std::vector<std::string> list;
    // The n > local test stops the loop when n wraps to 0. That happens when local is UINT64_MAX,
    // or when server is UINT64_MAX and ++n passes it. For local 12 and server 14, the list holds
    // every kind for 13 and then for 14, with n.sig after each when asked.
    for (std::uint64_t n = local + 1; n <= server && n > local; ++n) {
        for (const VersionFileKind& kind : kVersionFiles)
            list.push_back(VersionFileName(n, kind.ext));
        if (withSignatures)
            list.push_back(VersionFileName(n, kVersionSignatureExt));
    }
    return list;
}

// A name with no dot, or with an extension kVersionFiles does not know, counts as not optional.
bool IsOptionalFile(std::string_view name)
{
    const std::size_t dot = name.find('.');
    const VersionFileKind* kind = dot == std::string_view::npos ? nullptr : VersionFileOf(name.substr(dot));
    return kind && !kind->required;
}

bool IsErrorPage(std::string_view body)
{
    // Only the exact lowercase "<html>" is matched.
    return body.find("<html>") != std::string_view::npos;
}

} // namespace qav::update
