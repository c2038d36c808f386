#pragma once
// The tray's texts and its decoding of mouse notifications.

#include <cstddef>
#include <optional>
#include <string>

namespace qav {

// tButton values.
inline constexpr int kLeftButton = 1, kRightButton = 2, kMiddleButton = 4;

enum class TrayMouseEvent { ButtonUp, ButtonDown, ButtonDoubleClick };

struct DecodedMouse {
    TrayMouseEvent event;
    int button;
};

// The event and button of a mouse message (513 to 521); nothing for others.
std::optional<DecodedMouse> DecodeMouseMessage(int message);

// How programs are guarded while the anti-virus is active: before they start
// (the exec guard holds them), or by ending them once started (the tick).
enum class GuardReach { Unknown, BeforeStart, AfterStart };

// The status balloon's text for a process count; a third line says how
// programs are guarded when that is known.
std::string StatusBalloonText(bool antiVirusActive, std::size_t processes, GuardReach reach = GuardReach::Unknown);

// The record's fields end with a NUL inside 128, 256 and 64 characters.
inline constexpr int kTipMax = 127, kInfoMax = 255, kTitleMax = 63;

} // namespace qav
