// The client-status and About windows.
#include "platforms/fltk-ui/ClientInfo.hpp"

#include <algorithm>

#include <FL/fl_draw.H>

#include "backend/Vantrell/Strings.hpp"
#include "backend/Vantrell/Version.hpp"
#include "platforms/fltk-ui/About.hpp"
#include "platforms/fltk-ui/Fl_Layout.hpp"
#include "platforms/fltk-ui/Labels.hpp"
#include "platforms/fltk-ui/OpenUri.hpp"

ClientInfo::ClientInfo(std::string message, std::string download_url)
    : UI_Window(0, 0, 475, 150, Language::SClientStatusTitle()),
      text(20, 15, 435, 50),
      download(320, 105, 70, 25, Language::SDownload()),
      close(395, 105, 70, 25, Language::SOk()),
      download_url(std::move(download_url)) {
  end();
  fl_font(text.labelfont(), text.labelsize());
  text.copy_label(
      FLTK::escape_label(FLTK::break_long_words(message + "\n\n" + this->download_url, text.w()))
          .c_str());
  text.align(FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  // As wide as its label needs, beside Ok as before: the desktop's fonts may make the word
  // wider than a fixed button, which would cut it.
  Fl_Layout::resize(&download, 8, 4);
  Fl_Layout::flow(&download, FL_ALIGN_TOP | Fl_Layout::FLOW_LEFT, &close, 5);
  // The text is centred on its box and may run over it into the margins above and below; a
  // message longer than that (a path and a reason) makes the window taller, the buttons staying
  // below it, instead of running over them and out of the window's top.
  int width = text.w();
  int height = 0;
  fl_measure(text.label(), width, height);
  const int margin = std::min(text.y() - 5, download.y() - 10 - (text.y() + text.h()));
  const int extra = height - (text.h() + 2 * margin);
  if (extra > 0) {
    size(w(), h() + extra);
    text.size(text.w(), text.h() + extra);
    download.position(download.x(), download.y() + extra);
    close.position(close.x(), close.y() + extra);
  }
  screen_center();
  if (this->download_url.empty()) download.hide();
  download.callback(_cb_download, this);
  close.callback(UI_Window::_cb_hide, this);
  close.take_focus();
}

void ClientInfo::cb_download(Fl_Widget*) {
  // The address comes from the server's reply: only a web page is handed to the system.
  FLTK::open_web_page(download_url, "download page");
  hide();
}

void ClientInfo::_cb_download(Fl_Widget* widget, void* data) {
  static_cast<ClientInfo*>(data)->cb_download(widget);
}

// The text box spans the window but for its margins, as the client-status window's does: its
// lines are not wrapped, and the longest is wider than the middle of the window.
About::About()
    : UI_Window(0, 0, 475, 200, Language::SAboutTitle()),
      text(20, 15, 435, 100),
      close(207, 155, 60, 25, Language::SOk()) {
  end();
  screen_center();
  text.copy_label(FLTK::escape_label(
                      Language::SAboutVantrellText(Version::ClientVersionString, Version::GitHash))
                      .c_str());
  close.callback(UI_Window::_cb_hide, this);
}
