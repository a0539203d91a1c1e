// Small helpers every part uses: value checks, cutting outside texts,
// finding and making elements, and shorthands for the bridge.

import { invoke, listen } from '../bridge.js';

export const isSet = (value) => value !== null && value !== undefined;
export const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
export const isNonBlankText = (value) => typeof value === 'string' && value.trim() !== '';

// The text itself when it has at most `limit` characters (code points);
// otherwise its first limit - 1 characters and "…". Stops counting early, so a
// text of megabytes costs no more than a short one.
export function shortened(text, limit) {
  let seen = 0;
  let cutAt = 0;
  for (const character of text) {
    seen += 1;
    if (seen > limit) return `${text.slice(0, cutAt)}…`;
    if (seen < limit) cutAt += character.length;
  }
  return text;
}

export function byId(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`page element #${id} is missing`);
  return element;
}

export function make(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

const SVG_NS = 'http://www.w3.org/2000/svg';
export function svgIcon(paths) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  for (const d of paths) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

// Displayed = takes part in layout (neither it nor an ancestor is display:none).
export const isDisplayed = (element) => element.getClientRects().length > 0;

export const invokeOr = (cmd, fallback) => invoke(cmd).catch(() => fallback);

export function on(eventName, handler) {
  listen(eventName, (event) => handler(event.payload)).catch(() => {});
}
