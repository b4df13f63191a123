/*
 * Compresses text with Brotli so tests can build embedded pages in the compressed form the asset
 * code reads back.
 */
#include "test_pages.hpp"

#include <brotli/encode.h>

#include <cstdlib>

namespace shellkit::testing {

std::vector<std::uint8_t> brotli(std::string_view text) {
    // The buffer starts at the encoder's worst-case size for this input. size is both the capacity
    // passed in and the count written out, and the buffer is cut to that count afterwards.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                               &size, out.data()))
        std::abort();
    out.resize(size);
    return out;
}

}  // namespace shellkit::testing
