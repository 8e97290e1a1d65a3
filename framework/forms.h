// The window layer: a form with its show event, message boxes, the screen cursor, processing of
// pending messages and termination, behind one small interface (TUserInterface).
//
// The default interface is a console: a message box is one line on standard output and returns
// at once (as if the user had closed it), an error that escapes the run is one line on standard
// error, and the cursor and message processing do nothing. Tests install a recording interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/component.h"

namespace vev {

enum class TCursor { crDefault, crHourGlass };

class TUserInterface {
 public:
  virtual ~TUserInterface() = default;
  // A modal message box with an OK button; returns when the user has closed it.
  virtual void ShowMessage(const std::string& text) = 0;
  // The error box for an error that escaped the run.
  virtual void ShowError(const std::string& text) = 0;
  virtual void SetCursor(TCursor cursor) = 0;
  virtual void ProcessMessages() = 0;
};

class TConsoleInterface : public TUserInterface {
 public:
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;
  void SetCursor(TCursor) override {}
  void ProcessMessages() override {}
};

// Records everything it is asked to show; for tests.
class TRecordingInterface : public TUserInterface {
 public:
  void ShowMessage(const std::string& text) override { Messages.push_back(text); }
  void ShowError(const std::string& text) override { Errors.push_back(text); }
  void SetCursor(TCursor cursor) override { Cursor = cursor; }
  void ProcessMessages() override { ++ProcessCount; }

  std::vector<std::string> Messages;
  std::vector<std::string> Errors;
  TCursor Cursor = TCursor::crDefault;
  int ProcessCount = 0;
};

class TForm : public TComponent {
 public:
  explicit TForm(TUserInterface& ui, TComponent* owner = nullptr);

  std::string Caption;
  int ClientWidth = 0;
  int ClientHeight = 0;
  std::function<void()> OnShow;

  // Shows the window: runs the show event.
  void Show();
  TUserInterface& UI() const { return FUI; }

 private:
  TUserInterface& FUI;
};

// The application: runs one form and reports an error that escapes it.
class TApplication {
 public:
  explicit TApplication(TUserInterface& ui) : FUI(ui) {}

  // Shows the form; returns the program's exit status: 0 when the show handler finished,
  // 1 when an error escaped it (the error is shown first).
  int Run(TForm& form);
  void Terminate() { FTerminated = true; }
  bool Terminated() const { return FTerminated; }

 private:
  TUserInterface& FUI;
  bool FTerminated = false;
};

}  // namespace vev
