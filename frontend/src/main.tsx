import { render } from 'preact';
import { App } from './app';
import { registerServiceWorker } from './serviceWorkerRegistration';
import './styles.css';

registerServiceWorker();
render(<App />, document.getElementById('root')!);
