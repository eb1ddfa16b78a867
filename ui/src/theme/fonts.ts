// The product works offline: its typefaces ship inside the program instead of coming from a
// web-font service. Weights are the ones the interface uses.
import '@fontsource/inter/400.css';
import '@fontsource/inter/500.css';
import '@fontsource/inter/600.css';
import '@fontsource/jetbrains-mono/400.css';
import '@fontsource/jetbrains-mono/500.css';
