// Captcha pictures decode as 160×60 PNGs, and a broken font makes the main drawing fail
// (so the route falls back to the plain picture).
#include <gtest/gtest.h>

#include <cairo.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <thread>

#include "auth/captcha_image.hpp"

namespace {

// Summary of a decoded PNG: its size and how many different RGB values its pixels use, which the
// tests take as a rough sign that gradient, ink and noise were all drawn.
struct Decoded {
    int width = 0;
    int height = 0;
    int distinct_colours = 0;
};

// Cairo read callback over an in-memory string: the closure holds the string and how many bytes
// have been handed out so far. A request that runs past the end returns CAIRO_STATUS_READ_ERROR
// instead of a short read, and that makes the decode fail.
cairo_status_t read_bytes(void* closure, unsigned char* data, unsigned int length) {
    auto* source = static_cast<std::pair<const std::string*, std::size_t>*>(closure);
    if (source->second + length > source->first->size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, source->first->data() + source->second, length);
    source->second += length;
    return CAIRO_STATUS_SUCCESS;
}

Decoded decode(const std::string& png) {
    std::pair<const std::string*, std::size_t> source{&png, 0};
    // On bad input cairo returns an error surface rather than null; the status check records the
    // failure, and width, height and data then come back as zero or null.
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read_bytes, &source);
    EXPECT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
    Decoded decoded{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface), 0};
    std::set<std::uint32_t> colours;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    // The data check skips the pixel walk for an error surface. Rows are stride bytes apart, which
    // can exceed width times four. The mask keeps the low 24 bits, which hold RGB in cairo's
    // 32-bit pixel formats, so alpha never splits one colour into two.
    for (int y = 0; data && y < decoded.height; ++y)
        for (int x = 0; x < decoded.width; ++x)
            colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xffffff);
    decoded.distinct_colours = static_cast<int>(colours.size());
    cairo_surface_destroy(surface);
    return decoded;
}

TEST(CaptchaImage, DrawsA160By60PngWithTheDefaultFontWhenTheFileIsMissing) {
    auth::CaptchaPainter painter;
    ASSERT_TRUE(painter.available());
    // An empty path and a path to a missing file must both fall back to the default font.
    for (const std::filesystem::path& font : {std::filesystem::path(), std::filesystem::path("/nonexistent/arial.ttf")}) {
        Decoded decoded = decode(painter.draw("0379", font));
        EXPECT_EQ(decoded.width, 160);
        EXPECT_EQ(decoded.height, 60);
        EXPECT_GT(decoded.distinct_colours, 50);  // gradient, inks, noise
    }
}

TEST(CaptchaImage, TwoPicturesOfOneCodeDiffer) {
    auth::CaptchaPainter painter;
    // Two drawings of the same code must produce different bytes.
    EXPECT_NE(painter.draw("1234", {}), painter.draw("1234", {}));
}

TEST(CaptchaImage, ABrokenFontFileFailsAndThePlainPictureStillWorks) {
    // The process id in the folder name keeps parallel test runs apart.
    auto dir = std::filesystem::temp_directory_path() / ("captcha-font-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "arial.ttf") << "this is not a font";
    auth::CaptchaPainter painter;
    // Text that is not a font makes draw throw; draw_plain must still work afterwards on the same
    // painter.
    EXPECT_THROW(painter.draw("1234", dir / "arial.ttf"), std::runtime_error);
    std::filesystem::remove_all(dir);

    Decoded plain = decode(painter.draw_plain("1234"));
    EXPECT_EQ(plain.width, 160);
    EXPECT_EQ(plain.height, 60);
    EXPECT_GE(plain.distinct_colours, 2);
}

TEST(CaptchaImage, PaintersShareFontsAcrossThreads) {
    auth::CaptchaPainter painter;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Four threads share one painter and draw five pictures each, so all 20 must decode at full
    // width.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (decode(painter.draw("5678", {})).width == 160) ++good;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 20);
}

TEST(CaptchaImage, DataUrlIsBase64OfThePng) {
    std::string png = "\x89PNG\r\n\x1a\nabc";
    std::string url = auth::png_data_url(png);
    ASSERT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
    // 22 is the length of the prefix checked just above.
    std::string base64 = url.substr(22);
    // Four bytes of slack over the original size; length receives the decoded count, which then
    // trims the buffer.
    std::string back(png.size() + 4, '\0');
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(back.data()), back.size(), base64.c_str(),
                                base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    back.resize(length);
    EXPECT_EQ(back, png);
}

}  // namespace
