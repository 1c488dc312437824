// Loaded as a module script: needs a JavaScript MIME type and a non-opaque origin.
window.moduleLoaded = '模块已加载';
