// AppUi: what the services below the screens may ask of the application's
// user interface: whether a screen is mounted, the current theme's error
// colours, the error texts of the current locale, and a transient message.
// The shell implements it over its navigator and scaffold; tests fake it.
#pragma once

#include <cstdint>
#include <string>

namespace ulvox {

// Colours as 0xAARRGGBB.
struct AppUiTheme {
    std::uint32_t error = 0xFFB3261E;
    std::uint32_t onError = 0xFFFFFFFF;
};

// The catalogue texts of error messages. FIXME: read from AppLocalizations
// once the generated text catalogue exists; english() holds its English texts.
struct ErrorTexts {
    std::string error;
    std::string errorConnection;
    std::string errorBluetooth;
    std::string errorPermission;
    std::string errorDatabase;
    std::string errorEncryption;

    static ErrorTexts english();
};

class AppUi {
public:
    virtual ~AppUi() = default;

    // A screen is mounted (the navigator has a current element).
    virtual bool hasContext() const = 0;
    // The theme of the current screen, or the default theme without one.
    virtual AppUiTheme theme() const = 0;
    // The error texts in the current screen's locale.
    virtual ErrorTexts errorTexts() const = 0;
    // Shows a transient message (title in bold, text below) when the
    // scaffold is mounted; does nothing otherwise.
    virtual void message(const std::string& title, const std::string& text, std::uint32_t backgroundColor,
                         std::uint32_t colorText) = 0;
};

}  // namespace ulvox
