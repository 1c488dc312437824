// Loaded as a module script: needs a JavaScript MIME type and a non-opaque origin.
window.moduleLoaded = '模块已加载';
window.pressLog = [];
document.addEventListener('mousedown', (e) => {
  pressLog.push([e.target.id, e.button, e.detail, e.ctrlKey, e.shiftKey]);
}, true);
