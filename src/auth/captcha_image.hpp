// Captcha pictures: PNG bytes of a 4-digit code, distorted enough to trouble a machine while a
// pupil still reads it at a glance.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

typedef struct _cairo_font_face cairo_font_face_t;

namespace auth {

inline constexpr int CAPTCHA_WIDTH = 160;
inline constexpr int CAPTCHA_HEIGHT = 60;

class CaptchaPainter {
public:
    CaptchaPainter();
    ~CaptchaPainter();
    CaptchaPainter(const CaptchaPainter&) = delete;
    CaptchaPainter& operator=(const CaptchaPainter&) = delete;

    // CAPTCHA_AVAILABLE: the image library and fonts answered at start.
    bool available() const { return available_; }
    // Rotated, shifted and scaled digits over noise, crossed by curves, gently waved.
    // `font_file` empty or missing: the default sans font. Throws std::runtime_error.
    std::string draw(const std::string& code, const std::filesystem::path& font_file);
    // Plain picture for when draw fails: white canvas, black text, 3 grey lines.
    std::string draw_plain(const std::string& code);

private:
    cairo_font_face_t* font_face(const std::filesystem::path& font_file);

    bool available_ = false;
    std::mutex mutex_;
    std::map<std::filesystem::path, cairo_font_face_t*> faces_;
};

// "data:image/png;base64,..." for PNG bytes.
std::string png_data_url(const std::string& png);

}  // namespace auth
