// The file-input watcher, injected at document start into every frame, in the script world
// "quillmar-file-inputs" (the page can see neither it nor its channel).
//
// WebKit does not say whether a file input takes folders. Activating a file input, by mouse,
// keyboard, label or script, dispatches a click on it before the engine asks for the chooser;
// this listener runs before the page's own (it is registered first, at document start) and
// notes on the channel quillmarFileInputs whether the input takes folders.
//
// The world and channel names are registered under these names by the web view's dialogs.
(() => {
    const channel = window.webkit.messageHandlers.quillmarFileInputs;
    window.addEventListener('click', (event) => {
        const input = event.composedPath()[0];
        if (input instanceof HTMLInputElement && input.type === 'file')
            channel.postMessage({ directories: input.hasAttribute('webkitdirectory') });
    }, true);
})();
