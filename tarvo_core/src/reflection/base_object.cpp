/*
 * Defines BaseObject's defaulted destructor out of line, in one translation unit.
 */
#include "tarvo_core/reflection/base_object.h"

namespace RIdidive {

BaseObject::~BaseObject() = default;

} // namespace RIdidive
