import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import './theme/fonts';
import './theme/theme.css';
import { App } from './app/App';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
