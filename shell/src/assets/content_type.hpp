#pragma once

#include <optional>
#include <string_view>

namespace tavro {

// The type a body's leading bytes announce (HTML, XML, PDF, common image,
// font and archive formats); nothing for anything else, which includes
// plain text.
std::optional<std::string_view> sniffContentType(std::string_view body);

// The extension table: the text after the last "." of the name (the whole
// name when there is none), compared case-sensitively; "text/html" for any
// extension not listed.
std::string_view contentTypeForExtension(std::string_view name);

// Content type of a served body requested under `name`: SVG by extension,
// otherwise the signature when it names a type, otherwise the extension.
std::string_view chooseContentType(std::string_view name, std::string_view body);

} // namespace tavro
