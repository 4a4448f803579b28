// Behaviour the visual system needs on every page.

// A text cut short by an ellipsis shows its whole text on hover, so no row template has to carry
// a title of its own.
document.addEventListener('mouseover', (e) => {
  const el = e.target instanceof Element ? e.target.closest('td, .ellipsis, b, span, div, a') : null;
  if (!el || el.hasAttribute('title')) return;
  if (el.scrollWidth <= el.clientWidth || getComputedStyle(el).textOverflow !== 'ellipsis') return;
  el.title = el.textContent.trim();
}, { passive: true });
