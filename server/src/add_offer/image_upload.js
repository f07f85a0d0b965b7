(function () {
// The page keeps its crop well inside the server's tolerance of the ratio (0.01), so that
// rounding on either side never refuses it.
const RATIO_MARGIN = 0.005;

// The largest whole-pixel box within the chosen one and the image whose ratio is within the
// margin; none when the image is too small for any.
function fittedCrop(box, ratio, width, height) {
  const x = Math.min(Math.max(Math.round(box.x), 0), width - 1);
  const y = Math.min(Math.max(Math.round(box.y), 0), height - 1);
  const maxWidth = Math.min(Math.round(box.width), width - x);
  const maxHeight = Math.min(Math.round(box.height), height - y);
  for (let w = maxWidth; w >= 1; w -= 1) {
    const h = Math.round(w / ratio);
    if (h >= 1 && h <= maxHeight && Math.abs(w / h - ratio) <= RATIO_MARGIN) return { x, y, width: w, height: h };
  }
  return null;
}

function register() { Alpine.data('imageUploadHandler', function () {
  return {
    cropper: null,
    imagePreviewEl: null,
    hasImageSelected: false,
    // A submit under way, from the click until the server's answer.
    busy: false,
    // What stops the submit, shown beside the form: 'too-small', 'expired', 'failed'.
    problem: null,
    aspectRatio() { return window.offerImageAspectRatio !== undefined ? window.offerImageAspectRatio : 16 / 9; },
    init() {
      this.imagePreviewEl = document.getElementById('image-preview-for-crop');
      if (!this.imagePreviewEl) console.error('[imageUploadHandler] no preview element');
    },
    clearPreview() {
      if (this.cropper) { this.cropper.destroy(); this.cropper = null; }
      this.imagePreviewEl.src = '';
      this.imagePreviewEl.classList.add('hidden');
      this.problem = null;
    },
    handleFileSelect(event) {
      const file = event.target.files && event.target.files[0];
      if (!this.imagePreviewEl) { this.hasImageSelected = false; return; }
      if (!file || !file.type.startsWith('image/')) { this.clearPreview(); this.hasImageSelected = false; return; }
      this.hasImageSelected = true;
      this.problem = null;
      const reader = new FileReader();
      reader.onload = (e) => {
        this.imagePreviewEl.src = e.target.result;
        this.imagePreviewEl.classList.remove('hidden');
        if (this.cropper) { this.cropper.destroy(); this.cropper = null; }
        if (typeof Cropper === 'undefined') { console.error('Cropper.js is not loaded'); return; }
        this.cropper = new Cropper(this.imagePreviewEl, {
          aspectRatio: this.aspectRatio(),
          viewMode: 1,
          dragMode: 'move',
          autoCropArea: 0.9,
          responsive: true,
          checkOrientation: false,
          crop: () => this.updateCropData(),
        });
      };
      reader.readAsDataURL(file);
    },
    // The crop as sent: whole pixels of the image, within the ratio; empty when none fits.
    updateCropData() {
      if (!this.cropper) return null;
      const image = this.cropper.getImageData();
      const crop = fittedCrop(this.cropper.getData(), this.aspectRatio(), image.naturalWidth, image.naturalHeight);
      this.$refs.cropX.value = crop ? crop.x : '';
      this.$refs.cropY.value = crop ? crop.y : '';
      this.$refs.cropWidth.value = crop ? crop.width : '';
      this.$refs.cropHeight.value = crop ? crop.height : '';
      if (!crop) this.problem = 'too-small';
      else if (this.problem === 'too-small') this.problem = null;
      return crop;
    },
    // Whether the form may be posted as it stands.
    async prepareSubmit() {
      if (!this.cropper) return true;
      return this.updateCropData() !== null;
    },
    isValid() { return true; },
    // Posts the form once it is ready; nothing else can be done on the step until the answer.
    async send(form) {
      if (this.busy) return;
      this.busy = true;
      this.problem = null;
      const errors = document.getElementById('errors-container');
      if (errors) errors.textContent = '';
      let ready = false;
      try {
        ready = await this.prepareSubmit();
      } catch (error) {
        console.error(error);
      }
      if (!ready) { this.busy = false; return; }
      htmx.trigger(form, 'confirmed');
    },
    // The answer to the form's own request (not to "previous"). A refused sign-in (403, no body)
    // shows the sign-in as ended, so that publishing asks for it again.
    finished(event) {
      if (event.detail.elt !== event.currentTarget) return;
      this.busy = false;
      const status = event.detail.xhr ? event.detail.xhr.status : 0;
      if (status === 403) {
        this.problem = 'expired';
        const widget = document.getElementById('login-logout-button');
        if (widget) widget.dispatchEvent(new CustomEvent('update-auth', { detail: { isSignedIn: false } }));
        else Alpine.store('auth').isSignedIn = false;
      } else if (!event.detail.successful && status !== 422) {
        this.problem = 'failed';
      }
    },
  };
}); }
if (window.Alpine) register(); else document.addEventListener('alpine:init', register);
})();
