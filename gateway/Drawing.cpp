// Screenshots: planned from a tab under the gateway's lock, drawn one at a time outside it.
#include "gateway/Methods.hpp"

#include "gateway/MethodSupport.hpp"
#include "gateway/Png.hpp"

#include <algorithm>
#include <cmath>

namespace plr::gateway {

using namespace handling;
using GatewayCore::ErrorPayload;
using nlohmann::json;

namespace {

// Longest side of a clipped capture in pixels; a larger clip is scaled down to it.
constexpr double kMaxScreenshotSide = 2048;

} // namespace

// drawing_ lets one screenshot be drawn at a time; a MethodError becomes the reply's error, while
// any other exception leaves this method.
std::string Gateway::drawScreenshot(const PendingScreenshot& screenshot) {
    std::optional<json> result;
    std::optional<ErrorPayload> error;
    {
        std::lock_guard drawing(drawing_);
        try {
            result = drawn(screenshot);
        } catch (const MethodError& stopped) {
            error = stopped.payload();
        }
    }
    return finish(screenshot.id_, screenshot.method_, {{"tabId", screenshot.tabId_}}, std::move(result), error);
}

// Copies everything drawing needs (size, background colour, rectangles), so drawn reads no tab
// state. Without a clip it captures the viewport at the stored screenshot's size.
PendingScreenshot Gateway::planScreenshot(const std::string& id, const json& params) {
    const TabState& state = tabFor(params);
    const TabContent& content = state.content;
    PendingScreenshot plan;
    plan.id_ = id;
    plan.method_ = "screenshot_tab";
    plan.tabId_ = state.tab.tabId();
    plan.area_ = {0, 0, content.viewportWidth, content.viewportHeight};
    plan.width_ = content.screenshot.width;
    plan.height_ = content.screenshot.height;
    plan.rgb_ = content.screenshot.rgb;
    if (const json* clip = param(params, "clip")) {
        if (!clip->is_object()) badParams("clip must be an object with x, y, width and height");
        plan.area_ = {requireNumber(*clip, "x"), requireNumber(*clip, "y"), requireNumber(*clip, "width"),
                      requireNumber(*clip, "height")};
        // The negated tests also refuse NaN.
        if (!(plan.area_.width >= 1) || !(plan.area_.height >= 1)) badParams("clip width and height must be at least 1");
        // As the clip is at least 1, rounding gives at least one pixel, so drawn never divides by
        // zero.
        plan.width_ = static_cast<std::uint32_t>(std::lround(std::min(plan.area_.width, kMaxScreenshotSide)));
        plan.height_ = static_cast<std::uint32_t>(std::lround(std::min(plan.area_.height, kMaxScreenshotSide)));
    }
    for (const auto& shown : content.elements)
        if (shown.visible && shown.inViewport) plan.shown_.push_back(shown.rect);
    return plan;
}

// The pixel columns (or rows) whose centres may fall in [start, start + length) of the area,
// one more on each side for rounding; the exact test is made for each pixel.
static std::pair<std::uint32_t, std::uint32_t> pixelSpan(double start, double length, double areaStart, double scale,
                                                  std::uint32_t pixels) {
    // A pixel's centre sits at areaStart + (px + 0.5) * scale. Example: start 10, length 5,
    // areaStart 0, scale 2 gives pixels 3 to 8 to test, of which 5 and 6 (centres 11 and 13) fall
    // inside.
    const double first = std::floor((start - areaStart) / scale - 0.5) - 1;
    const double last = std::ceil((start + length - areaStart) / scale) + 1;
    const auto clamp = [&](double at) {
        // Bounds the span to [0, pixels) of the image.
        return static_cast<std::uint32_t>(std::clamp(at, 0.0, static_cast<double>(pixels)));
    };
    if (!(first <= last)) return {0, pixels};  // NaN: every pixel is tested
    return {clamp(first), clamp(last)};
}

// The page's background with its visible elements drawn darker, so a capture shows the layout.
json Gateway::drawn(const PendingScreenshot& plan) const {
    // Checked between steps and every 64 rows, so a long draw ends early with "gateway_stopping",
    // which drawScreenshot answers as an error.
    const auto checkNotStopping = [this] {
        if (stopping_.load(std::memory_order_relaxed)) fail("gateway_stopping", "The gateway is stopping");
    };
    checkNotStopping();
    const std::uint32_t width = plan.width_;
    const std::uint32_t height = plan.height_;
    const auto& rgb = plan.rgb_;
    std::string pixels = solidPixels(width, height, rgb[0], rgb[1], rgb[2]);
    // Area units per pixel on each axis.
    const double scaleX = plan.area_.width / width;
    const double scaleY = plan.area_.height / height;
    for (const Rect& shown : plan.shown_) {
        checkNotStopping();
        const auto [left, right] = pixelSpan(shown.x, shown.width, plan.area_.x, scaleX, width);
        const auto [top, bottom] = pixelSpan(shown.y, shown.height, plan.area_.y, scaleY, height);
        for (std::uint32_t py = top; py < bottom; ++py) {
            for (std::uint32_t px = left; px < right; ++px) {
                if (!shown.contains(plan.area_.x + (px + 0.5) * scaleX, plan.area_.y + (py + 0.5) * scaleY)) continue;
                // Three bytes per pixel, rows in order.
                const std::size_t at = (static_cast<std::size_t>(py) * width + px) * 3;
                // Each shown pixel gets three fifths of each background channel.
                for (std::size_t c = 0; c < 3; ++c) pixels[at + c] = static_cast<char>(rgb[c] * 3 / 5);
            }
            if (py % 64 == 0) checkNotStopping();
        }
    }
    checkNotStopping();
    std::string png = encodePng(width, height, pixels);
    // Frees the raw pixels before the Base64 text is built, so they are not held beside it.
    pixels = std::string();
    checkNotStopping();
    json result{{"tabId", plan.tabId_}, {"width", width}, {"height", height}, {"mimeType", "image/png"}};
    // Moved in, not copied: the text is most of the reply.
    result["dataUrl"] = base64Encode(png, "data:image/png;base64,");
    return result;
}

} // namespace plr::gateway
