// Body of a function run in the shell's own script world: dispatches one
// synthetic mouse event for a history button at the pointer and answers
// whether the page let it through (false when it was cancelled).
// Arguments: type, button, buttons, x, y, screenX, screenY.
const target = document.elementFromPoint(x, y) || document.body || document.documentElement;
if (!target) return true;
const event = new MouseEvent(type, {
  bubbles: true,
  cancelable: true,
  composed: true,
  view: window,
  detail: 1,
  button: button,
  buttons: buttons,
  clientX: x,
  clientY: y,
  screenX: screenX,
  screenY: screenY,
});
return target.dispatchEvent(event);
