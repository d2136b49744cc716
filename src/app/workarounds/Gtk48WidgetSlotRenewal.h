#pragma once

// Works around GTK 4.8 (Debian 12): a GtkPopoverMenu keeps its record of a custom widget slot
// (a row with a "custom" attribute) after the slot's row has gone from its model, and reads
// that record, freed, when rows come into the same menu again. No popover menu may see the
// slot's row leave and other rows come: whenever the row leaves a menu, and when the widget
// in the slot changes, the renderer forgets every menu it made, so that the next rendering makes
// each anew in a new model, for which GTK makes a new popover.
//
// The fault is a use after free that only AddressSanitizer sees: with the renewal switched off,
// the checked build's HelpField.ComesBackWhenTheMenuIsMadeAnew (tests/gui/HelpMenuFieldTest.cpp)
// reports it. When that test passes there without the renewal, it can go.

#include <functional>
#include <utility>

namespace quillmar {

class Gtk48WidgetSlotRenewal {
public:
    // `forgetMenus` makes the renderer drop every menu model it made (and the bar's rows), so
    // that the next rendering makes them anew.
    explicit Gtk48WidgetSlotRenewal(std::function<void()> forgetMenus) : m_forgetMenus(std::move(forgetMenus)) { }

    // The widget shown in the slot, or the slot's item, changed; nothing is rendered with it yet.
    void beforeWidgetChanges() { m_forgetMenus(); }
    // The rendering took the slot's row out of a menu.
    void slotRowLeftMenu() { m_slotRowLeft = true; }
    // After a rendering: when the slot's row left a menu in it, forgets every menu and returns
    // true; the caller renders again.
    bool renewAfterRendering()
    {
        if (!std::exchange(m_slotRowLeft, false))
            return false;
        m_forgetMenus();
        return true;
    }

private:
    std::function<void()> m_forgetMenus;
    bool m_slotRowLeft = false;
};

} // namespace quillmar
