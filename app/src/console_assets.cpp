/*
 * Looks up and unpacks the console's built-in files. console_asset finds an entry by binary search
 * over the sorted asset span. decompress_console_asset inflates that entry's Brotli stream into a
 * new string on each call. The content type comes from the table the student-app routes use.
 */
#include "console_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "server/routes/student_app.hpp"

namespace quorvex::app {

const ConsoleAsset* console_asset(std::string_view key) {
    const auto assets = console_assets();
    // Binary search depends on console_assets() being sorted by key in byte order. The equality
    // check that follows turns a nearest neighbour into nullptr.
    const auto it = std::ranges::lower_bound(assets, key, {}, &ConsoleAsset::key);
    if (it == assets.end() || it->key != key) return nullptr;
    return &*it;
}

Result<std::string> decompress_console_asset(const ConsoleAsset& asset) {
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    auto context = [&](std::string message) {
        return fail(Error(std::move(message)).context("decompress " + std::string(asset.key)));
    };
    if (!decoder) return context("out of memory");
    std::size_t available_in = asset.brotli.size();
    auto next_in = reinterpret_cast<const std::uint8_t*>(asset.brotli.data());
    // The buffer starts at four times the compressed size, and never below 4096 bytes. A
    // 10,000-byte entry starts with 40,000 bytes and doubles to 80,000 whenever the decoder asks
    // for more output.
    std::string out(std::max<std::size_t>(4096, asset.brotli.size() * 4), '\0');
    std::size_t produced = 0;
    for (;;) {
        std::size_t available_out = out.size() - produced;
        auto next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
        const auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // produced is recomputed from the space left, so it counts every byte written across all
        // passes, not just this one.
        produced = out.size() - available_out;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Success with input left over means the entry holds extra bytes after a complete
            // stream, and that is reported as an error.
            if (available_in != 0) return context("data after the end of the stream");
            out.resize(produced);
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            out.resize(out.size() * 2);
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // The whole entry was given, so the stream is cut short.
            return context("truncated stream");
        case BROTLI_DECODER_RESULT_ERROR:
            return context(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
        }
    }
}

// Core's table already serves the same web files to the students.
std::string_view console_content_type(std::string_view key) { return content_type_for(key); }

}  // namespace quorvex::app
