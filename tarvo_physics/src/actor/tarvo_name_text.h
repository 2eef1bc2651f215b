#pragma once

#include <string>
#include <string_view>

#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/string_utils.h"

namespace tarvo {

// The refusal of a name that IsNameText refuses: `holdsControl` ("Link name holds a control
// character.") with the first control character named before its point ("Link name holds a control
// character: a tab (U+0009)."), where it holds one and is UTF-8 otherwise; `notUtf8` where it is
// not UTF-8. A tab is no invalid UTF-8, and a message saying so sent users looking for an encoding
// fault.
inline const char* NameTextRefusal(std::string_view name, const char* notUtf8, const char* holdsControl) {
    const std::string control = IsValidUtf8(name) ? ControlCharacterName(name) : std::string();
    if (control.empty()) {
        return notUtf8;
    }
    std::string text(holdsControl);
    text.pop_back();
    return KeepErrorText(text + ": " + control + ".", holdsControl);
}

} // namespace tarvo
