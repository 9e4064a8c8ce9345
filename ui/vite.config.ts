import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The page is built from src/ into dist/; scripts/build-ui copies the result into ui/,
// where the server embeds it. One script and one style sheet, content-hashed.
export default defineConfig({
  root: 'src',
  base: '/',
  plugins: [preact({ devToolsEnabled: false, prefreshEnabled: false })],
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    sourcemap: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (a) => (a.name?.endsWith('.css') ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]'),
      },
    },
  },
  server: { port: 8022, host: '127.0.0.1' },
});
