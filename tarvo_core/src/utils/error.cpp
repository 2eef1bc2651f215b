#include "tarvo_core/utils/error.h"

namespace tarvo {

std::string Error::ToString() const {
    if (IsOK()) {
        return "OK";
    }
    return FormatString("%s(%d): %s", GetFile(), GetLine(), GetMessage());
}

} // namespace tarvo
