// Everything about the desktop program that is declared rather than coded: its identity, its
// one window, the page's content security policy and the tray menu. Fixed at build time.
#pragma once

#include <array>
#include <string_view>

#include "base/version.h"

namespace vel::desktop {

inline constexpr std::string_view kAppId = "com.tolvenworks.velatra";
inline constexpr std::string_view kProductName = "Velatra";
using vel::kVersion;
inline constexpr std::string_view kPackageName = "velatra-ui";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width, height;
  int min_width, min_height;
};
inline constexpr WindowConfig kMainWindow{"main", "Velatra", 1080, 720, 860, 600};

// The page is served from the program itself under this origin; nothing else may load in it.
inline constexpr std::string_view kPageScheme = "velatra";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageStartUrl = "velatra://app/index.html";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'";

// The WebKit script message handler through which the page calls the native side.
inline constexpr std::string_view kMessageHandler = "velatra";

struct TrayItem {
  std::string_view id;  // empty: a separator
  std::string_view text;
};
inline constexpr std::array<TrayItem, 4> kTrayMenu{{
    {"abrir", "Abrir Velatra"},
    {"copiar", "Copiar ahora"},
    {"", ""},
    {"salir", "Cerrar la ventana (las copias siguen)"},
}};

inline constexpr std::string_view kNoTrayLine = "velatra-ui: sin icono por defecto; se arranca sin bandeja";
inline constexpr std::string_view kStartFailurePrefix = "error arrancando la ventana de Velatra";

}  // namespace vel::desktop
