import { render } from 'preact';
import { App } from './app';
import { isNativeShell } from './serverAccess';
import { registerServiceWorker } from './serviceWorkerRegistration';
import './styles.css';

// Styles that only the desktop shell's window needs key on this class.
if (isNativeShell()) document.documentElement.classList.add('native-shell');
registerServiceWorker();
render(<App />, document.getElementById('root')!);
