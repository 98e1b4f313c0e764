#pragma once
// Finding widgets inside a widget tree in tests.
#include <gtkmm.h>

#include <vector>

namespace testsupport {

template <typename T>
void CollectWidgets(Gtk::Widget* w, std::vector<T*>& out) {
    if (auto* t = dynamic_cast<T*>(w)) out.push_back(t);
    if (auto* c = dynamic_cast<Gtk::Container*>(w)) {
        for (Gtk::Widget* child : c->get_children()) CollectWidgets(child, out);
    }
}

// Every widget of type T in the tree under root (root included), depth first.
template <typename T>
std::vector<T*> FindAll(Gtk::Widget& root) {
    std::vector<T*> out;
    CollectWidgets(&root, out);
    return out;
}

}  // namespace testsupport
