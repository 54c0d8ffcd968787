// The page that the browser shows after the provider sends the user back to us: a template in
// the storage library's result-page form ({{if .OK}}, {{else}}, {{end}}, {{.Name}},
// {{.Description}}, {{.Code}}), filled once the authorisation has ended.
#pragma once

#include <string>
#include <string_view>

namespace vel::sidecar {

// Velatra's Spanish result page.
extern const std::string_view kResultPage;

// What the page shows: success, or the failure's name, description and code (each may be "").
struct PageOutcome {
  bool ok = false;
  std::string name;
  std::string description;
  std::string code;
};

// Fills `tmpl`: "{{if .F}}" .. ["{{else}}" ..] "{{end}}" keeps the part that F (OK, or a text
// that is not empty) selects, and "{{.F}}" gives the HTML-escaped value. Other actions are left
// as written; an unclosed "if" runs to the end.
std::string FillResultPage(std::string_view tmpl, const PageOutcome& o);

}  // namespace vel::sidecar
