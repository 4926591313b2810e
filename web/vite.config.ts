import { defineConfig } from 'vite';

// The schema is read from the repository's proto/ folder, one level above this package.
export default defineConfig({
  base: './',
  server: { host: '127.0.0.1', port: 8081, strictPort: true, fs: { allow: ['..'] } },
  preview: { host: '127.0.0.1', port: 8081, strictPort: true },
  build: { target: 'es2022', sourcemap: true },
});
