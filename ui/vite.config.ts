import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The desktop window serves these files from inside the program under its own URI scheme, and
// the development server (`npm run dev`, port 10240) serves them from the root too: absolute
// paths resolve the same in both.
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // WebKitGTK 2.50 and current Chromium both take modern syntax as it is.
    target: 'es2022',
    // Every asset is a file of its own in the bundle: the host serves files, not data: URIs.
    assetsInlineLimit: 0,
  },
  server: {
    port: 10240,
    strictPort: true,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
    // Stylesheets imported as text (`?raw`) reach the tests that draw with them; the ones that
    // components import stay empty there.
    css: { include: [/\.css\?raw$/] },
  },
});
