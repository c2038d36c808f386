/*
 * Pure helpers behind the tray: turning a mouse message number into an event and a button, and
 * composing the status balloon text.
 */
#include "tray/tray_logic.h"

namespace qav {

std::optional<DecodedMouse> DecodeMouseMessage(int message)
{
    if (message < 513 || message > 521)
        return std::nullopt;
    static constexpr int buttons[] = {kLeftButton, kRightButton, kMiddleButton};
    static constexpr TrayMouseEvent events[] = {TrayMouseEvent::ButtonDown, TrayMouseEvent::ButtonUp,
                                                TrayMouseEvent::ButtonDoubleClick};
    const int k = message - 513;
    // The range check keeps k within 0..8, so k % 3 picks the event and k / 3 the button; for
    // example 517 gives k = 4, which is events[1] ButtonUp with buttons[1] the right button.
    return DecodedMouse{events[k % 3], buttons[k / 3]};
}

std::string StatusBalloonText(bool antiVirusActive, std::size_t processes, GuardReach reach)
{
    std::string text = std::string(antiVirusActive ? "Anti-Virus Is Active" : "Anti-Virus Is Not Active") + "\r\n" +
                       std::to_string(processes) + " Processes Work At Computer";
    // An inactive anti-virus or an Unknown reach adds no third line.
    if (antiVirusActive && reach == GuardReach::BeforeStart)
        text += "\r\nBlocked Programs Are Stopped Before They Start";
    else if (antiVirusActive && reach == GuardReach::AfterStart)
        text += "\r\nBlocked Programs Are Ended After They Start";
    return text;
}

} // namespace qav
