#pragma once

// The files built into the program, each stored brotli-compressed under its absolute URL path.
// The tables are generated at build time (embed_assets.cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wren::app {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html"
  std::span<const unsigned char> compressed;
  std::size_t size;  // bytes once decompressed
};

// The front end's files (the page, its bundle, styles, fonts, favicon, licences).
[[nodiscard]] std::span<const EmbeddedAsset> front_end_assets();
// The application's icon images.
[[nodiscard]] std::span<const EmbeddedAsset> icon_assets();

// The entry of `table` under `path`, or null.
[[nodiscard]] const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The asset's bytes, decompressed; nothing when its stored data is corrupt.
[[nodiscard]] std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace wren::app
