/*
 * Shows a sequence of update screens in one reusable window and reports which button ended each of
 * them. show() stores the screen and its callbacks, creates the window if there is none, and
 * builds fresh content for it. Button clicks, Escape and the window's close button all go through
 * answer(), which passes on a button index and leaves the window open. The progress widgets and
 * the pulse timer belong to the current screen, so show(), close() and the destroy handler must
 * keep their pointers and the timer id in step.
 */
#include "platform/gtk/GtkUpdateWindow.h"

#include <algorithm>
#include <utility>

namespace quillmar {

namespace {

constexpr const char* windowTitle = "Software Update";
constexpr int contentWidth = 380;

GtkWidget* wrappingLabel(const std::string& text)
{
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    return label;
}

} // namespace

GtkUpdateWindow::GtkUpdateWindow(std::string iconName)
    : m_iconName(std::move(iconName))
{
}

GtkUpdateWindow::~GtkUpdateWindow()
{
    // Cleared before closing so that nothing set off by the teardown can call back into the owner.
    m_answered = nullptr;
    close();
}

void GtkUpdateWindow::show(UpdateScreen screen, Answered answered, std::function<void()> linkActivated)
{
    m_screen = std::move(screen);
    m_answered = std::move(answered);
    m_linkActivated = std::move(linkActivated);
    // The timer belongs to the previous screen. Removing it here keeps at most one running, since
    // its id would be overwritten below if the new screen pulses too.
    if (m_pulseTimer)
        g_source_remove(std::exchange(m_pulseTimer, 0));

    // Window and signal handlers are set up once; later screens only replace the child. The
    // handlers read m_screen when they fire, so they use the current screen's cancel button.
    if (!m_window) {
        m_window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(m_window, windowTitle);
        gtk_window_set_resizable(m_window, FALSE);
        gtk_window_set_icon_name(m_window, m_iconName.c_str());
        g_signal_connect(m_window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
            auto* self = static_cast<GtkUpdateWindow*>(data);
            self->answer(self->m_screen.cancelButton);
            return TRUE; // the updater closes the window, or shows the next screen in it
        }), this);
        // Runs however the window comes to be destroyed. It drops the pointers to widgets that are
        // going away, and the null m_window makes the next show() build a new window.
        g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* self = static_cast<GtkUpdateWindow*>(data);
            self->m_window = nullptr;
            if (self->m_pulseTimer)
                g_source_remove(std::exchange(self->m_pulseTimer, 0));
            self->m_progressBar = nullptr;
            self->m_progressLabel = nullptr;
        }), this);
        GtkEventController* keys = gtk_event_controller_key_new();
        g_signal_connect(keys, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey*, guint key, guint, GdkModifierType, gpointer data) -> gboolean {
            if (key != GDK_KEY_Escape)
                return FALSE;
            auto* self = static_cast<GtkUpdateWindow*>(data);
            self->answer(self->m_screen.cancelButton);
            return TRUE;
        }), this);
        gtk_widget_add_controller(GTK_WIDGET(m_window), keys);
    }

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
    gtk_widget_set_margin_start(outer, 20);
    gtk_widget_set_margin_end(outer, 20);
    gtk_widget_set_margin_top(outer, 20);
    gtk_widget_set_margin_bottom(outer, 16);
    GtkWidget* icon = gtk_image_new_from_icon_name(m_iconName.c_str());
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 64);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(outer), icon);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_size_request(column, contentWidth, -1);
    gtk_widget_set_hexpand(column, TRUE);
    gtk_box_append(GTK_BOX(outer), column);

    GtkWidget* message = wrappingLabel(m_screen.message);
    gtk_widget_add_css_class(message, "title-4");
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(message), bold);
    pango_attr_list_unref(bold);
    gtk_box_append(GTK_BOX(column), message);
    if (!m_screen.informativeText.empty())
        gtk_box_append(GTK_BOX(column), wrappingLabel(m_screen.informativeText));

    // The old widgets go away when the new content is set below, so these pointers must not
    // outlive them; setProgress() does nothing for a screen that has neither.
    m_progressBar = nullptr;
    m_progressLabel = nullptr;
    if (m_screen.progress != UpdateScreen::Progress::None) {
        m_progressBar = gtk_progress_bar_new();
        gtk_box_append(GTK_BOX(column), m_progressBar);
        if (m_screen.progress == UpdateScreen::Progress::Indeterminate) {
            // The timer holds a plain pointer to this object, so it has to be removed before the
            // object goes; close(), called by the destructor, does that.
            m_pulseTimer = g_timeout_add(100, &GtkUpdateWindow::pulse, this);
        } else {
            m_progressLabel = wrappingLabel("");
            gtk_widget_add_css_class(m_progressLabel, "dim-label");
            gtk_box_append(GTK_BOX(column), m_progressLabel);
        }
    }

    if (!m_screen.linkLabel.empty()) {
        GtkWidget* link = gtk_button_new_with_label(m_screen.linkLabel.c_str());
        gtk_widget_add_css_class(link, "flat");
        gtk_widget_add_css_class(link, "link");
        gtk_widget_set_halign(link, GTK_ALIGN_START);
        g_signal_connect(link, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
            auto* self = static_cast<GtkUpdateWindow*>(data);
            // Following the link does not use up the screen's answer, so the buttons keep working
            // afterwards.
            if (self->m_linkActivated)
                self->m_linkActivated();
        }), this);
        gtk_box_append(GTK_BOX(column), link);
    }

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    gtk_widget_set_margin_top(buttons, 8);
    GtkWidget* defaultButton = nullptr;
    for (std::size_t index = 0; index < m_screen.buttons.size(); ++index) {
        GtkWidget* button = gtk_button_new_with_label(m_screen.buttons[index].c_str());
        // The button carries its own position, which lets one handler serve the whole row.
        g_object_set_data(G_OBJECT(button), "quillmar-answer", GSIZE_TO_POINTER(index));
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
            auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), "quillmar-answer"));
            static_cast<GtkUpdateWindow*>(data)->answer(index);
        }), this);
        gtk_box_append(GTK_BOX(buttons), button);
        // Ends up as the last button in the list: with three buttons, index 2 is highlighted,
        // focused and activated by Enter.
        defaultButton = button;
    }
    gtk_box_append(GTK_BOX(column), buttons);

    // Replaces the previous screen's content, which the window releases.
    gtk_window_set_child(m_window, outer);
    if (defaultButton) {
        gtk_widget_add_css_class(defaultButton, "suggested-action");
        gtk_window_set_default_widget(m_window, defaultButton);
        gtk_widget_grab_focus(defaultButton);
    }
    gtk_window_present(m_window);
}

void GtkUpdateWindow::setProgress(double fraction, const std::string& text)
{
    // Values outside the range are pinned to its ends: 1.2 shows as a full bar, -0.1 as an empty
    // one.
    if (m_progressBar)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_progressBar), std::clamp(fraction, 0.0, 1.0));
    if (m_progressLabel)
        gtk_label_set_text(GTK_LABEL(m_progressLabel), text.c_str());
}

void GtkUpdateWindow::bringToFront()
{
    if (m_window)
        gtk_window_present(m_window);
}

void GtkUpdateWindow::close()
{
    if (m_pulseTimer)
        g_source_remove(std::exchange(m_pulseTimer, 0));
    // m_window is not reset here; the destroy handler does it.
    if (m_window)
        gtk_window_destroy(m_window);
}

// The callback is moved into a local before it runs. It can therefore call show() and install its
// successor without that being wiped afterwards, and a second click on the same screen finds
// nothing to call.
void GtkUpdateWindow::answer(std::size_t button)
{
    // One answer per screen; the updater decides what comes next.
    if (auto answered = std::exchange(m_answered, nullptr))
        answered(button);
}

// Keeps itself scheduled; it ends only when the source is removed through m_pulseTimer.
gboolean GtkUpdateWindow::pulse(gpointer data)
{
    auto* self = static_cast<GtkUpdateWindow*>(data);
    if (self->m_progressBar)
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(self->m_progressBar));
    return G_SOURCE_CONTINUE;
}

} // namespace quillmar
