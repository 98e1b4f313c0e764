#pragma once
// The interface of a page of the main window.
#include <gtkmm.h>

#include <string>
#include <utility>

#include "util/error.h"

namespace ui {

class Panel {
  public:
    virtual ~Panel() = default;
    // Builds the page and returns its root box (owned by the page), or an error.
    virtual std::pair<Gtk::Box*, util::Error> Create(const std::string& title) = 0;
    virtual void Destroy() {}
    virtual void Hide() = 0;
    virtual void Show() = 0;
};

}  // namespace ui
