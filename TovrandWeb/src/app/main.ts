// The page's entry point; the screens live beside it.
const root = document.getElementById('app');
if (root) {
  root.textContent = 'Ombrel';
}
