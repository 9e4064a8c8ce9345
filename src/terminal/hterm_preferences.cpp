#include "terminal/hterm_preferences.h"

namespace zanu {
namespace {

struct Out {
  Json j = Json::object();
  void text(const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  }
  void flag(const char* k, bool v) {
    if (v) j[k] = true;
  }
  void number(const char* k, int v) {
    if (v != 0) j[k] = v;
  }
  template <typename T>
  void optional(const char* k, const std::optional<T>& v) {
    if (v) j[k] = *v;
  }
  template <typename M>
  void map(const char* k, const M& m) {
    if (m.empty()) return;
    Json o = Json::object();
    for (const auto& [key, value] : m) o[key] = value;  // std::map: ascending keys
    j[k] = o;
  }
};

}  // namespace

Json toJSONValue(const HtermPrefernces& p) {
  Out o;
  o.optional("alt-gr-mode", p.AltGrMode);
  o.flag("alt-backspace-is-meta-backspace", p.AltBackspaceIsMetaBackspace);
  o.flag("alt-is-meta", p.AltIsMeta);
  o.text("alt-sends-what", p.AltSendsWhat);
  o.text("audible-bell-sound", p.AudibleBellSound);
  o.flag("desktop-notification-bell", p.DesktopNotificationBell);
  o.text("background-color", p.BackgroundColor);
  o.text("background-image", p.BackgroundImage);
  o.text("background-size", p.BackgroundSize);
  o.text("background-position", p.BackgroundPosition);
  o.flag("backspace-sends-backspace", p.BackspaceSendsBackspace);
  if (!p.CharacterMapOverrides.empty()) {
    Json m = Json::object();
    for (const auto& [name, inner] : p.CharacterMapOverrides) {
      Json in = Json::object();
      for (const auto& [k, v] : inner) in[k] = v;
      m[name] = in;
    }
    o.j["character-map-overrides"] = m;
  }
  o.flag("close-on-exit", p.CloseOnExit);
  o.flag("cursor-blink", p.CursorBlink);
  if (p.CursorBlinkCycle[0] != 0 || p.CursorBlinkCycle[1] != 0)
    o.j["cursor-blink-cycle"] = Json::array({p.CursorBlinkCycle[0], p.CursorBlinkCycle[1]});
  o.text("cursor-color", p.CursorColor);
  if (!p.ColorPaletteOverrides.empty()) {
    Json list = Json::array();
    for (const auto& c : p.ColorPaletteOverrides) list.push_back(c ? Json(*c) : Json());
    o.j["color-palette-overrides"] = list;
  }
  o.flag("copy-on-select", p.CopyOnSelect);
  o.flag("use-default-window-copy", p.UseDefaultWindowCopy);
  o.flag("clear-selection-after-copy", p.ClearSelectionAfterCopy);
  o.flag("ctrl-plus-minus-zero-zoom", p.CtrlPlusMinusZeroZoom);
  o.flag("ctrl-c-copy", p.CtrlCCopy);
  o.flag("ctrl-v-paste", p.CtrlVPaste);
  o.flag("east-asian-ambiguous-as-two-column", p.EastAsianAmbiguousAsTwoColumn);
  o.optional("enable-8-bit-control", p.Enable8BitControl);
  o.optional("enable-bold", p.EnableBold);
  o.flag("enable-bold-as-bright", p.EnableBoldAsBright);
  o.flag("enable-clipboard-notice", p.EnableClipboardNotice);
  o.flag("enable-clipboard-write", p.EnableClipboardWrite);
  o.flag("enable-dec12", p.EnableDec12);
  o.map("environment", p.Environment);
  o.text("font-family", p.FontFamily);
  o.number("font-size", p.FontSize);
  o.text("font-smoothing", p.FontSmoothing);
  o.text("foreground-color", p.ForegroundColor);
  o.flag("home-keys-scroll", p.HomeKeysScroll);
  o.map("keybindings", p.Keybindings);
  o.number("max-string-sequence", p.MaxStringSequence);
  o.flag("media-keys-are-fkeys", p.MediaKeysAreFkeys);
  o.flag("meta-sends-escape", p.MetaSendsEscape);
  o.optional("mouse-paste-button", p.MousePasteButton);
  o.flag("page-keys-scroll", p.PageKeysScroll);
  o.optional("pass-alt-number", p.PassAltNumber);
  o.optional("pass-ctrl-number", p.PassCtrlNumber);
  o.optional("pass-meta-number", p.PassMetaNumber);
  o.flag("pass-meta-v", p.PassMetaV);
  o.text("receive-encoding", p.ReceiveEncoding);
  o.flag("scroll-on-keystroke", p.ScrollOnKeystroke);
  o.flag("scroll-on-output", p.ScrollOnOutput);
  o.flag("scrollbar-visible", p.ScrollbarVisible);
  o.number("scroll-wheel-move-multiplier", p.ScrollWheelMoveMultiplier);
  o.text("send-encoding", p.SendEncoding);
  o.flag("shift-insert-paste", p.ShiftInsertPaste);
  o.text("user-css", p.UserCss);
  return o.j;
}

}  // namespace zanu
