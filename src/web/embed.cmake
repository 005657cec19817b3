# cmake -DOUT=file.cpp -DFILES=a;b;c -P embed.cmake
# Writes a C++ source that holds each file's bytes as a constant array and a
# sorted table for qm::web::find_asset.
set(_body "// Generated from src/web by embed.cmake; do not edit.\n#include \"web/assets.h\"\n\n#include <array>\n\nnamespace qm::web {\nnamespace {\n\n")
set(_table "")
set(_n 0)
foreach(_f IN LISTS FILES)
  get_filename_component(_name ${_f} NAME)
  file(READ ${_f} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  # Sixteen bytes a line.
  string(REGEX REPLACE "(................................)" "\\1\n    " _bytes "${_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_bytes}")
  if(_size EQUAL 0)
    set(_bytes "0")
    set(_count 1)
  else()
    set(_count ${_size})
  endif()
  string(APPEND _body "const std::uint8_t kFile${_n}[${_count}] = {\n    ${_bytes}\n};\n\n")
  string(APPEND _table "    Asset{\"${_name}\", std::span<const std::uint8_t>(kFile${_n}, ${_size})},\n")
  math(EXPR _n "${_n} + 1")
endforeach()

string(APPEND _body "const std::array<Asset, ${_n}> kAssets = {\n${_table}};\n\n}  // namespace\n\n")
string(APPEND _body [=[
std::optional<std::span<const std::uint8_t>> find_asset(std::string_view name) {
    for (const Asset& a : kAssets) {
        if (a.name == name) return a.bytes;
    }
    return std::nullopt;
}

std::span<const Asset> all_assets() { return {kAssets.data(), kAssets.size()}; }

}  // namespace qm::web
]=])

# Rewrite only when the text changed, so that an unchanged page rebuilds nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
  if(_old STREQUAL _body)
    return()
  endif()
endif()
file(WRITE ${OUT} "${_body}")
