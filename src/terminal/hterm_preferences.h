#pragma once
// The terminal preferences the page receives in its "4" message. Every field that is empty
// (false, 0, "", absent) is left out of the JSON; keys follow the field order.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "base/json.h"

namespace zanu {

struct HtermPrefernces {
  std::optional<std::string> AltGrMode;
  bool AltBackspaceIsMetaBackspace = false;
  bool AltIsMeta = false;
  std::string AltSendsWhat;
  std::string AudibleBellSound;
  bool DesktopNotificationBell = false;
  std::string BackgroundColor;
  std::string BackgroundImage;
  std::string BackgroundSize;
  std::string BackgroundPosition;
  bool BackspaceSendsBackspace = false;
  std::map<std::string, std::map<std::string, std::string>> CharacterMapOverrides;
  bool CloseOnExit = false;
  bool CursorBlink = false;
  std::array<int, 2> CursorBlinkCycle{0, 0};
  std::string CursorColor;
  std::vector<std::optional<std::string>> ColorPaletteOverrides;
  bool CopyOnSelect = false;
  bool UseDefaultWindowCopy = false;
  bool ClearSelectionAfterCopy = false;
  bool CtrlPlusMinusZeroZoom = false;
  bool CtrlCCopy = false;
  bool CtrlVPaste = false;
  bool EastAsianAmbiguousAsTwoColumn = false;
  std::optional<bool> Enable8BitControl;
  std::optional<bool> EnableBold;
  bool EnableBoldAsBright = false;
  bool EnableClipboardNotice = false;
  bool EnableClipboardWrite = false;
  bool EnableDec12 = false;
  std::map<std::string, std::string> Environment;
  std::string FontFamily;
  int FontSize = 0;
  std::string FontSmoothing;
  std::string ForegroundColor;
  bool HomeKeysScroll = false;
  std::map<std::string, std::string> Keybindings;
  int MaxStringSequence = 0;
  bool MediaKeysAreFkeys = false;
  bool MetaSendsEscape = false;
  std::optional<int> MousePasteButton;
  bool PageKeysScroll = false;
  std::optional<bool> PassAltNumber;
  std::optional<bool> PassCtrlNumber;
  std::optional<bool> PassMetaNumber;
  bool PassMetaV = false;
  std::string ReceiveEncoding;
  bool ScrollOnKeystroke = false;
  bool ScrollOnOutput = false;
  bool ScrollbarVisible = false;
  int ScrollWheelMoveMultiplier = 0;
  std::string SendEncoding;
  bool ShiftInsertPaste = false;
  std::string UserCss;
};

Json toJSONValue(const HtermPrefernces& p);

}  // namespace zanu
