/*
 * Renders captcha codes as 160 by 60 PNG images with cairo, using fonts that fontconfig resolves.
 * draw works in passes on one RGB24 surface: background, dots, a curve and jittered digits, then a
 * pixel-level sine wave, then more curves and dots on top, and finally PNG encoding. A Dice made
 * for each call supplies every random size, position and colour. The painter caches font faces by
 * path under a mutex for its whole life. draw_plain is a simpler fallback, and png_data_url wraps
 * the bytes for embedding in a page.
 */
#include "auth/captcha_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <sodium.h>

namespace auth {

namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// On failure cairo returns an error surface rather than null, so the status is checked and turned
// into an exception.
Surface make_surface(cairo_format_t format) {
    Surface surface(cairo_image_surface_create(format, CAPTCHA_WIDTH, CAPTCHA_HEIGHT), cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(cairo_status_to_string(cairo_surface_status(surface.get())));
    return surface;
}

// Cairo keeps the first error in the context and ignores later drawing, so one check after a run
// of calls catches a failure anywhere in that run.
void check(cairo_t* cr) {
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(cairo_status(cr)));
}

// Cairo calls this for each chunk of PNG output; closure is the std::string that encode_png passes
// in.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::string encode_png(cairo_surface_t* surface) {
    // Flushing first makes sure pending drawing has reached the pixels before they are encoded.
    cairo_surface_flush(surface);
    std::string png;
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_bytes, &png);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
    return png;
}

class Dice {
public:
    // Seeded from libsodium, so each painting gets a fresh seed for its layout jitter.
    Dice() : engine_(randombytes_random()) {}
    double real(double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine_); }
    int integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }

private:
    std::mt19937 engine_;
};

struct Colour {
    double r, g, b;
};

// Dark, saturated ink: strong contrast against the pale background for a human eye.
Colour ink(Dice& dice) {
    // Each channel starts between 0.05 and 0.55, then one channel picked at random drops to 0.15
    // or less, which gives a dark colour leaning away from grey.
    Colour c{dice.real(0.05, 0.55), dice.real(0.05, 0.55), dice.real(0.05, 0.55)};
    double* channels[] = {&c.r, &c.g, &c.b};
    *channels[dice.integer(0, 2)] = dice.real(0.0, 0.15);
    return c;
}

void background(cairo_t* cr, Dice& dice) {
    // The gradient line runs from the left edge to the right edge at random heights, so its slope
    // varies; both stop colours stay between 0.85 and 1 per channel.
    std::unique_ptr<cairo_pattern_t, decltype(&cairo_pattern_destroy)> gradient(
        cairo_pattern_create_linear(0, dice.real(0, CAPTCHA_HEIGHT), CAPTCHA_WIDTH, dice.real(0, CAPTCHA_HEIGHT)),
        cairo_pattern_destroy);
    cairo_pattern_add_color_stop_rgb(gradient.get(), 0, dice.real(0.85, 1), dice.real(0.85, 1), dice.real(0.85, 1));
    cairo_pattern_add_color_stop_rgb(gradient.get(), 1, dice.real(0.85, 1), dice.real(0.85, 1), dice.real(0.85, 1));
    cairo_set_source(cr, gradient.get());
    cairo_paint(cr);
}

void noise_dots(cairo_t* cr, Dice& dice, int count) {
    for (int i = 0; i < count; ++i) {
        cairo_set_source_rgba(cr, dice.real(0, 0.8), dice.real(0, 0.8), dice.real(0, 0.8), dice.real(0.4, 0.9));
        // Dots with a radius of 0.5 to 1.4 pixels land anywhere on the canvas, in colours no
        // lighter than 0.8 and partly transparent.
        cairo_arc(cr, dice.real(0, CAPTCHA_WIDTH), dice.real(0, CAPTCHA_HEIGHT), dice.real(0.5, 1.4), 0,
                  2 * std::numbers::pi);
        cairo_fill(cr);
    }
}

// A curve from the left edge to the right edge through the text band.
void crossing_curve(cairo_t* cr, Dice& dice, Colour colour, double width) {
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo_set_line_width(cr, width);
    // Start and end lie near or just past the side edges at heights 12 to 48; the control points
    // may leave the canvas vertically, which bends the curve.
    cairo_move_to(cr, dice.real(-5, 10), dice.real(12, 48));
    cairo_curve_to(cr, dice.real(30, 70), dice.real(-10, 70), dice.real(90, 130), dice.real(-10, 70),
                   dice.real(150, 165), dice.real(12, 48));
    cairo_stroke(cr);
}

void digits(cairo_t* cr, Dice& dice, const std::string& code) {
    // Each character gets an equal slot: for four digits that is 40 pixels wide, centred at 20,
    // 60, 100 and 140 before a jitter of up to 4 pixels.
    double slot = static_cast<double>(CAPTCHA_WIDTH) / static_cast<double>(code.size());
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char text[2] = {code[i], '\0'};
        // save and restore stop one digit's translation, rotation and scale from carrying over to
        // the next.
        cairo_save(cr);
        cairo_translate(cr, slot * (static_cast<double>(i) + 0.5) + dice.real(-4, 4),
                        CAPTCHA_HEIGHT / 2.0 + dice.real(-5, 5));
        // Rotation of up to 0.45 radians either way, then a horizontal stretch of 0.85 to 1.15.
        cairo_rotate(cr, dice.real(-0.45, 0.45));
        cairo_scale(cr, dice.real(0.85, 1.15), 1.0);
        cairo_set_font_size(cr, dice.real(32, 42));
        cairo_text_extents_t extents;
        cairo_text_extents(cr, text, &extents);
        // Moving by the negative bearing minus half the ink size puts the centre of the glyph's
        // ink box on the translated origin.
        cairo_move_to(cr, -extents.x_bearing - extents.width / 2, -extents.y_bearing - extents.height / 2);
        cairo_text_path(cr, text);
        Colour c = ink(dice);
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        cairo_fill(cr);
        cairo_restore(cr);
    }
}

// Shifts columns up and down and rows left and right along sine waves.
void wave(cairo_surface_t* surface, Dice& dice) {
    // Flushing before reading the raw pixels, and mark_dirty after writing them, keep cairo's view
    // of the surface in step with the bytes.
    cairo_surface_flush(surface);
    int stride = cairo_image_surface_get_stride(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    // Reading from a copy means every pixel is taken from the unshifted image, not from rows that
    // have already moved.
    std::vector<unsigned char> source(data, data + static_cast<std::size_t>(stride) * CAPTCHA_HEIGHT);
    double amp_y = dice.real(1.5, 3.0), period_y = dice.real(45, 80), phase_y = dice.real(0, 6.3);
    double amp_x = dice.real(1.0, 2.0), period_x = dice.real(25, 45), phase_x = dice.real(0, 6.3);
    for (int y = 0; y < CAPTCHA_HEIGHT; ++y) {
        // dx depends only on the row and dy only on the column, so rows slide sideways by at most
        // 2 pixels and columns up and down by at most 3.
        int dx = static_cast<int>(std::lround(amp_x * std::sin(2 * std::numbers::pi * y / period_x + phase_x)));
        for (int x = 0; x < CAPTCHA_WIDTH; ++x) {
            int dy = static_cast<int>(std::lround(amp_y * std::sin(2 * std::numbers::pi * x / period_y + phase_y)));
            // Clamping repeats the edge pixels instead of reading outside the canvas.
            int sx = std::clamp(x + dx, 0, CAPTCHA_WIDTH - 1);
            int sy = std::clamp(y + dy, 0, CAPTCHA_HEIGHT - 1);
            // RGB24 stores each pixel in 4 bytes; stride is the byte length of one row, which may
            // be more than the width times 4.
            std::memcpy(data + static_cast<std::size_t>(y) * stride + x * 4,
                        source.data() + static_cast<std::size_t>(sy) * stride + sx * 4, 4);
        }
    }
    cairo_surface_mark_dirty(surface);
}

// Fontconfig's pick for a family name, as a pattern cairo can load.
FcPattern* default_font_pattern() {
    // The substitution steps fill in configured aliases and defaults before matching; the caller
    // owns the returned pattern.
    FcPattern* wanted = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    if (!wanted) throw std::runtime_error("fontconfig: cannot parse font name");
    FcConfigSubstitute(nullptr, wanted, FcMatchPattern);
    FcDefaultSubstitute(wanted);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, wanted, &result);
    FcPatternDestroy(wanted);
    if (!match) throw std::runtime_error("fontconfig: no sans font found");
    return match;
}

}  // namespace

CaptchaPainter::CaptchaPainter() {
    // Without fontconfig, or when even a 1 by 1 surface cannot be made, available_ stays false.
    if (!FcInit()) return;
    cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    available_ = cairo_surface_status(probe) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(probe);
}

CaptchaPainter::~CaptchaPainter() {
    // Faces cached by font_face are released here, so the painter must outlive any drawing that
    // uses them.
    for (auto& [path, face] : faces_) cairo_font_face_destroy(face);
}

cairo_font_face_t* CaptchaPainter::font_face(const std::filesystem::path& font_file) {
    std::error_code error;
    // An empty path, a missing one, or one whose existence cannot be checked maps to the empty
    // key, so they all share the default face.
    std::filesystem::path key = !font_file.empty() && std::filesystem::exists(font_file, error) ? font_file : "";
    std::lock_guard lock(mutex_);
    // A cached face is returned without taking a new reference; the cache keeps ownership.
    if (auto it = faces_.find(key); it != faces_.end()) return it->second;
    FcPattern* pattern = nullptr;
    if (key.empty()) {
        pattern = default_font_pattern();
    } else {
        pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FILE, reinterpret_cast<const FcChar8*>(key.c_str()));
        // Index 0 picks the first face in the file.
        FcPatternAddInteger(pattern, FC_INDEX, 0);
    }
    cairo_font_face_t* face = cairo_ft_font_face_create_for_pattern(pattern);
    FcPatternDestroy(pattern);
    cairo_status_t status = cairo_font_face_status(face);
    if (status != CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(face);
        throw std::runtime_error(cairo_status_to_string(status));
    }
    // Only faces that loaded are cached; a failure throws every time and is tried again on the
    // next call.
    faces_[key] = face;
    return face;
}

std::string CaptchaPainter::draw(const std::string& code, const std::filesystem::path& font_file) {
    cairo_font_face_t* face = font_face(font_file);
    Dice dice;
    Surface surface = make_surface(CAIRO_FORMAT_RGB24);
    {
        // The first context is scoped so it is destroyed before wave edits the pixels directly.
        Context cr(cairo_create(surface.get()), cairo_destroy);
        background(cr.get(), dice);
        noise_dots(cr.get(), dice, 90);
        crossing_curve(cr.get(), dice, ink(dice), dice.real(1.0, 1.8));
        cairo_set_font_face(cr.get(), face);
        digits(cr.get(), dice, code);
        check(cr.get());
    }
    wave(surface.get(), dice);
    {
        // Drawn after the wave so the curves stay smooth while the digits bend.
        Context cr(cairo_create(surface.get()), cairo_destroy);
        crossing_curve(cr.get(), dice, ink(dice), dice.real(1.5, 2.2));
        crossing_curve(cr.get(), dice, ink(dice), dice.real(1.0, 1.6));
        noise_dots(cr.get(), dice, 40);
        check(cr.get());
    }
    return encode_png(surface.get());
}

std::string CaptchaPainter::draw_plain(const std::string& code) {
    Surface surface = make_surface(CAIRO_FORMAT_RGB24);
    Context cr(cairo_create(surface.get()), cairo_destroy);
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr.get(), 28);
    cairo_text_extents_t extents;
    cairo_text_extents(cr.get(), code.c_str(), &extents);
    // Text width and height are rounded to whole pixels before centring.
    int width = static_cast<int>(std::lround(extents.width));
    int height = static_cast<int>(std::lround(extents.height));
    // Top-left of the text's box at ((160 - w) / 2, (60 - h) / 2), rounded down.
    int left = (CAPTCHA_WIDTH - width) / 2 - ((CAPTCHA_WIDTH - width) % 2 < 0 ? 1 : 0);
    int top = (CAPTCHA_HEIGHT - height) / 2 - ((CAPTCHA_HEIGHT - height) % 2 < 0 ? 1 : 0);
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    // Subtracting the bearings moves the pen so the top-left corner of the ink box lands at (left,
    // top).
    cairo_move_to(cr.get(), left - extents.x_bearing, top - extents.y_bearing);
    cairo_show_text(cr.get(), code.c_str());
    Dice dice;
    cairo_set_source_rgb(cr.get(), 128 / 255.0, 128 / 255.0, 128 / 255.0);
    cairo_set_line_width(cr.get(), 1);
    for (int i = 0; i < 3; ++i) {
        cairo_move_to(cr.get(), dice.integer(0, CAPTCHA_WIDTH), dice.integer(0, CAPTCHA_HEIGHT));
        cairo_line_to(cr.get(), dice.integer(0, CAPTCHA_WIDTH), dice.integer(0, CAPTCHA_HEIGHT));
        cairo_stroke(cr.get());
    }
    check(cr.get());
    // The context is released before encoding, so no drawing is still attached to the surface.
    cr.reset();
    return encode_png(surface.get());
}

std::string png_data_url(const std::string& png) {
    // ENCODED_LEN counts the terminating NUL; strlen then trims the string to the encoded
    // characters alone.
    std::string base64(sodium_base64_ENCODED_LEN(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), reinterpret_cast<const unsigned char*>(png.data()), png.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    base64.resize(std::strlen(base64.c_str()));
    return "data:image/png;base64," + base64;
}

}  // namespace auth

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its configuration, and cairo its fonts, for the life of the process; the
// leak checker would report them at every exit of a program that drew a captcha.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

#if defined(__SANITIZE_THREAD__)
// Cairo recycles small objects through lock-free pools built on its own atomics, which the race
// checker cannot see inside the uninstrumented library: reuse on another thread looks like a race.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcairo.so\n";
}
#endif
