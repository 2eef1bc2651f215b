#pragma once

// The reflection library RIdidive in one include: type ids, type information of every kind, the
// builders, the registration macros and the library's attribute classes.

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/reflection/type_id.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/reflection/type_info_builder.h"
