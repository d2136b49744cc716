// The link watcher, injected at document start into every frame, in the script world
// "quillmar-link-watcher" (the page can see neither it nor its channel).
//
// WebKit's policy requests say neither whether a followed link loads in a sub-frame nor
// whether it carries a download attribute. This script notes each link activation on the
// channel quillmarLinks before the engine asks about the navigation it causes. The download
// attribute counts only where WebKit honours it: same-origin and data: addresses. Where it
// cannot run (a sandboxed frame without scripts) nothing is noted, and a link decision without
// a note is refused.
//
// The world and channel names are registered under these names by the web view host.
(() => {
    const channel = window.webkit.messageHandlers.quillmarLinks;
    const linkIn = (event) => {
        for (const node of event.composedPath()) {
            if ((node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) && node.hasAttribute('href'))
                return { node, url: String(node.href) };
            if (node instanceof SVGAElement && node.href.baseVal) {
                try {
                    return { node, url: new URL(node.href.baseVal, node.baseURI).href };
                } catch (e) {
                    return null;
                }
            }
        }
        return null;
    };
    const targetsSubFrame = (link) => {
        let target = link.getAttribute('target');
        if (!target) {
            const base = document.querySelector('base[target]');
            target = base ? base.getAttribute('target') : '';
        }
        const keyword = target.toLowerCase();
        if (keyword === '' || keyword === '_self')
            return window !== window.top;
        if (keyword === '_top' || keyword === '_blank')
            return false;
        if (keyword === '_parent')
            return window.parent !== window.top;
        // A name is looked for in this frame and the frames inside it first, and the names of
        // frames from other sites cannot be read: from a sub-frame, any name may be a sub-frame
        // (its own name may even be the top window's).
        if (window !== window.top)
            return true;
        return target !== window.name;
    };
    const honoursDownload = (link) => {
        if (!(link instanceof HTMLAnchorElement || link instanceof HTMLAreaElement) || !link.hasAttribute('download'))
            return false;
        try {
            const url = new URL(link.href);
            return url.protocol === 'data:' || url.origin === window.location.origin;
        } catch (e) {
            return false;
        }
    };
    const note = (event) => {
        const link = linkIn(event);
        if (!link)
            return;
        channel.postMessage({ url: link.url, subFrame: targetsSubFrame(link.node), download: honoursDownload(link.node) });
    };
    window.addEventListener('click', note, true);
    // A middle click follows a link too, without a click event.
    window.addEventListener('auxclick', (event) => {
        if (event.button === 1)
            note(event);
    }, true);
})();
