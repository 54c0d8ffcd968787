/*
 * Holds the HTML page shown when account linking ends, and the small template filler that turns it
 * into a finished page. FillResultPage walks the template once from left to right, copying text
 * and acting on each {{...}} it meets. Truthy settles the conditions, Field finds the values, and
 * EscapeHtml encodes them before they join the output. No state outlives a call.
 */
#include "sidecar/resultpage.h"

#include <vector>

namespace vel::sidecar {

const std::string_view kResultPage = R"html(<!DOCTYPE html>
<html lang="es">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{if .OK}}Cuenta conectada{{else}}No se pudo conectar{{end}} — Velatra</title>
<style>
:root{color-scheme:light dark;--a:#5b21b6;--b:#a78bfa;--card:#fff;--ink:#1f1235;--soft:#5b4b7a}
@media (prefers-color-scheme:dark){:root{--a:#1a0936;--b:#4c1d95;--card:#1c1530;--ink:#f3eefe;--soft:#b8a9d9}}
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;
font-family:system-ui,"Segoe UI",Roboto,sans-serif;background:linear-gradient(135deg,var(--a),var(--b));color:var(--ink)}
.card{background:var(--card);border-radius:16px;box-shadow:0 12px 40px rgba(0,0,0,.3);padding:36px 28px;
max-width:440px;width:100%;text-align:center}
.icon{font-size:48px;line-height:1}
h1{font-size:22px;margin:16px 0 8px}
p{margin:0 0 12px;line-height:1.5;color:var(--soft)}
.detail{font-family:ui-monospace,monospace;font-size:13px;overflow-wrap:anywhere}
.mark{margin-top:24px;font-size:11px;letter-spacing:.2em;color:var(--soft)}
</style>
</head>
<body>
<main class="card">
{{if .OK}}<div class="icon">&#x1F512;</div>
<h1>Cuenta conectada</h1>
<p>Ya puedes cerrar esta pestaña y volver a Velatra: la ventana habrá seguido sola.</p>
{{else}}<div class="icon">&#x26A0;&#xFE0F;</div>
<h1>No se pudo conectar la cuenta</h1>
<p>Vuelve a Velatra e inténtalo otra vez.</p>
<p class="detail">{{.Name}}{{if .Description}} — {{.Description}}{{end}}{{if .Code}} ({{.Code}}){{end}}</p>
{{end}}<div class="mark">VELATRA · BY TOLVENWORKS</div>
</main>
</body>
</html>
)html";

namespace {

// Goes byte by byte in one pass, so an ampersand it has just written is not escaped again: "a<b"
// gives "a&lt;b". UTF-8 sequences pass unchanged, since their bytes never equal these ASCII
// characters.
std::string EscapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The value of a field; nullptr for a field the page does not know.
const std::string* Field(const PageOutcome& o, std::string_view name) {
  if (name == ".Name") return &o.name;
  if (name == ".Description") return &o.description;
  if (name == ".Code") return &o.code;
  return nullptr;
}

// A name that Field does not know counts as false, so the else part is shown.
bool Truthy(const PageOutcome& o, std::string_view name) {
  if (name == ".OK") return o.ok;
  const std::string* v = Field(o, name);
  return v != nullptr && !v->empty();
}

}  // namespace

std::string FillResultPage(std::string_view tmpl, const PageOutcome& o) {
  struct Branch {
    bool outer;  // the enclosing part is shown
    bool taken;  // the condition held
    bool in_else = false;
    // With outer true and taken false, the text before else is hidden and the text after it shown;
    // with outer false both stay hidden.
    bool shown() const { return outer && (in_else ? !taken : taken); }
  };
  std::vector<Branch> open;
  auto showing = [&] { return open.empty() || open.back().shown(); };
  std::string out;
  size_t at = 0;
  while (at < tmpl.size()) {
    size_t start = tmpl.find("{{", at);
    // A missing "{{" is carried into stop, so one test covers both cases; an unclosed "{{" is
    // copied as plain text.
    size_t stop = start == std::string_view::npos ? start : tmpl.find("}}", start + 2);
    if (stop == std::string_view::npos) {
      if (showing()) out += tmpl.substr(at);
      break;
    }
    if (showing()) out += tmpl.substr(at, start - at);
    std::string_view action = tmpl.substr(start + 2, stop - start - 2);
    at = stop + 2;
    if (action.substr(0, 3) == "if ") {
      // Pushed even inside a hidden part, so that each end closes its own if.
      open.push_back({.outer = showing(), .taken = Truthy(o, action.substr(3))});
    } else if (action == "else" && !open.empty()) {
      open.back().in_else = true;
    } else if (action == "end" && !open.empty()) {
      open.pop_back();
    } else if (const std::string* v = Field(o, action); v != nullptr) {
      // Values go straight to the output and are not scanned again, so braces inside them stay
      // text.
      if (showing()) out += EscapeHtml(*v);
    } else if (showing()) {
      // Unknown actions, and an else or end without an open if, are copied with their braces.
      out += tmpl.substr(start, stop + 2 - start);
    }
  }
  return out;
}

}  // namespace vel::sidecar
