#include "app/RunningContent.h"

#include "app/AppIdentity.h"
#include "app/RenderingSetup.h"
#include "platform/async/GObjectPtr.h"
#include "platform/system/StartTrace.h"
#include "webview/gtk/WebViewHost.h"
#include "shell/Shell.h"
#include "webview/Coordinator.h"

namespace quillmar {

namespace {

constexpr const char* pageName = "page";
constexpr const char* failingName = "failing";

// The content's stack, held weakly: the web view (and the host that calls back) can outlive it
// for a moment while the content is taken down. Shared by the callbacks that need it.
using StackWatch = GObjectWeakPtr<GtkWidget>;

// Back to the page, loaded again. The failing screen goes once its Reload click has been handled.
void reloadPage(const std::shared_ptr<StackWatch>& watch)
{
    if (!*watch)
        return;
    GtkStack* stack = GTK_STACK(watch->get());
    GtkWidget* page = gtk_stack_get_child_by_name(stack, pageName);
    gtk_stack_set_visible_child(stack, page);
    if (GtkWidget* failing = gtk_stack_get_child_by_name(stack, failingName)) {
        g_object_ref(failing);
        gtk_stack_remove(stack, failing);
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer widget) -> gboolean {
            g_object_unref(widget);
            return G_SOURCE_REMOVE;
        }, failing, nullptr);
    }
    if (auto* host = page ? WebViewHost::of(WEBKIT_WEB_VIEW(page)) : nullptr)
        host->reloadAfterFailures();
}

void showFailing(const std::shared_ptr<StackWatch>& watch, const BlockedViewActions& actions)
{
    if (!*watch || gtk_stack_get_child_by_name(GTK_STACK(watch->get()), failingName))
        return;
    GtkWidget* failing = createPageFailingView([watch] { reloadPage(watch); }, actions);
    adoptDefaultButtonOnMap(failing);
    gtk_stack_add_named(GTK_STACK(watch->get()), failing, failingName);
    gtk_stack_set_visible_child(GTK_STACK(watch->get()), failing);
}

} // namespace

namespace {

WebViewHostOptions applicationOptions()
{
    WebViewHostOptions options = WebViewHost::defaultOptions(applicationId);
    options.hardwareAcceleration = RenderingSetup::pageAccelerated();
    return options;
}

WebViewHost* hostOfContent(GtkWidget* content)
{
    GtkWidget* page = gtk_stack_get_child_by_name(GTK_STACK(content), pageName);
    return page ? WebViewHost::of(WEBKIT_WEB_VIEW(page)) : nullptr;
}

} // namespace

GtkWidget* createRunningContent(const std::shared_ptr<Shell>& shell, const std::string& url, BlockedViewActions actions)
{
    // A new view, host and Coordinator each time the running phase is shown; they go when the
    // window content drops the widget.
    return createRunningContent(shell, url, applicationOptions(), std::move(actions));
}

GtkWidget* prepareRunningContent(const std::shared_ptr<Shell>& shell, const std::string& url, BlockedViewActions actions)
{
    WebViewHostOptions options = applicationOptions();
    options.loadAtOnce = false;
    return createRunningContent(shell, url, std::move(options), std::move(actions));
}

void showPreparedRunningContent(const std::shared_ptr<Shell>& shell, GtkWidget* content)
{
    if (WebViewHost* host = hostOfContent(content)) {
        shell->setPageView(WebViewHost::sharedOf(host->view()));
        host->load();
    }
}

void focusRunningContent(GtkWidget* content)
{
    if (GtkWidget* shown = gtk_stack_get_visible_child(GTK_STACK(content)))
        gtk_widget_grab_focus(shown);
}

GtkWidget* createRunningContent(const std::shared_ptr<Shell>& shell, const std::string& url, WebViewHostOptions options,
    BlockedViewActions actions)
{
    GtkWidget* stack = gtk_stack_new();
    auto watch = std::make_shared<StackWatch>(stack);
    options.keepsFailing = [watch, actions = std::move(actions)] { showFailing(watch, actions); };
    StartTrace::mark("web view creating");
    // A view made ahead is the Shell's page only once it is shown.
    GtkWidget* view = options.loadAtOnce ? createRelayWebView(shell, url, options)
                                         : WebViewHost::create(std::make_unique<Coordinator>(url, shell), url, options);
    StartTrace::mark("web view created");
    gtk_stack_add_named(GTK_STACK(stack), view, pageName);
    return stack;
}

GtkWidget* createRelayWebView(const std::shared_ptr<Shell>& shell, const std::string& url, const WebViewHostOptions& options)
{
    GtkWidget* widget = WebViewHost::create(std::make_unique<Coordinator>(url, shell), url, options);
    shell->setPageView(WebViewHost::sharedOf(WEBKIT_WEB_VIEW(widget)));
    return widget;
}

} // namespace quillmar
