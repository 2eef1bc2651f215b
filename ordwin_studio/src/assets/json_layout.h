#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ordwin::studio {

// The text of a JSON document laid out as an earlier text of it was, so that saving an edit
// changes only the edited values: members keep the earlier order (new ones follow, in the
// writer's order), whitespace and separators stay as they were, and a value equal to the one
// the earlier text held keeps its earlier spelling ("0.0" stays "0.0", "1.2" stays "1.2" where
// the float that was read from it is unchanged). Values without an earlier text are written by
// the core's pretty writer at the indent of their place, a zero without its sign. Members the
// written text leaves out are kept when the document reads the same with them (a value spelt out
// that equals its default). rewrite reads a text as the document and writes it again (empty when
// it cannot be read): a layout is returned only when it reads back as the written text does, else
// (and when the earlier text is not JSON) the written text, its zeros without their signs. A
// written text that is not JSON is returned as it is.
std::string KeepJsonLayout(std::string_view earlier, const std::string& written,
                           const std::function<std::string(const std::string&)>& rewrite);

} // namespace ordwin::studio
