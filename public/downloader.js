// Download client. The model download issue fills this in; until then every
// entry point rejects so a caller never mistakes it for a finished download.
const notAvailable = async () => {
  throw new Error('not available yet');
};

export const downloadModelsSequentially = notAvailable;
export const startDownloadPolling = notAvailable;
export const waitDownloadComplete = notAvailable;

window.ShellDownloader = { downloadModelsSequentially, startDownloadPolling, waitDownloadComplete };
