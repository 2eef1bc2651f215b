#pragma once

// The reflection library RIdidive in one include: type ids, type information of every kind, the
// self-describing object base, the builders, the registration macros, the library's attribute
// classes, the JSON and byte forms and the descriptions of the engine's core value types.

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/base_object.h"
#include "tarvo_core/reflection/byte_stream.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/reflection/type_id.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/reflection/type_info_builder.h"
