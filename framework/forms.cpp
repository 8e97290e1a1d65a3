/*
 * Console output, the form's show and the application run: messages and errors are each printed
 * and flushed as one line, and Run turns any error escaping the show handler into an error line
 * and status 1.
 */
#include "framework/forms.h"

#include <cstdio>
#include <exception>

namespace vev {

void TConsoleInterface::ShowMessage(const std::string& text) {
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void TConsoleInterface::ShowError(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

TForm::TForm(TUserInterface& ui, TComponent* owner) : TComponent(owner), FUI(ui) {}

void TForm::Show() {
  if (OnShow) OnShow();
}

int TApplication::Run(TForm& form) {
  try {
    form.Show();
    return 0;
  } catch (const std::exception& e) {
    FUI.ShowError(e.what());
  } catch (...) {
    FUI.ShowError("Unknown error");
  }
  return 1;
}

}  // namespace vev
