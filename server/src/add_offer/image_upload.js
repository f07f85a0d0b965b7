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

// Room the form's other parts and their framing take in the body beside the image.
const FORM_ROOM = 16384;

function encoded(canvas, type, quality) {
  return new Promise((done) => canvas.toBlob(done, type, quality));
}

// The photo upright at `scale` of its shown size, as WebP (JPEG where the canvas writes no WebP),
// made smaller until its file fits `budget` bytes; none when it cannot be decoded or made to fit.
async function scaledImage(file, width, height, scale, budget) {
  let w = Math.max(1, Math.round(width * scale));
  let h = Math.max(1, Math.round(height * scale));
  let bitmap;
  try {
    bitmap = await createImageBitmap(file, { imageOrientation: 'from-image', resizeWidth: w, resizeHeight: h, resizeQuality: 'high' });
  } catch (resizing) {
    // An engine that cannot resize while decoding decodes at full size; the canvas scales.
    try {
      bitmap = await createImageBitmap(file, { imageOrientation: 'from-image' });
    } catch (error) {
      console.error(error);
      return null;
    }
  }
  try {
    for (let tries = 0; tries < 6 && w >= 16 && h >= 16; tries += 1) {
      const canvas = Object.assign(document.createElement('canvas'), { width: w, height: h });
      const g = canvas.getContext('2d');
      if (!g) return null;
      g.imageSmoothingQuality = 'high';
      g.drawImage(bitmap, 0, 0, w, h);
      for (const quality of [0.9, 0.8]) {
        let blob = await encoded(canvas, 'image/webp', quality);
        if (!blob || blob.type !== 'image/webp') blob = await encoded(canvas, 'image/jpeg', quality);
        if (blob && blob.size <= budget) {
          const name = (file.name.replace(/\.[^.]*$/, '') || 'photo') + (blob.type === 'image/webp' ? '.webp' : '.jpg');
          return { file: new File([blob], name, { type: blob.type }), width: w, height: h };
        }
      }
      w = Math.round(w * 0.8);
      h = Math.round(h * 0.8);
    }
    return null;
  } finally {
    bitmap.close();
  }
}

function register() { Alpine.data('imageUploadHandler', function () {
  return {
    cropper: null,
    imagePreviewEl: null,
    hasImageSelected: false,
    // A submit under way, from the click until the server's answer.
    busy: false,
    // The file as the visitor chose it; what is posted may be a smaller copy.
    chosenFile: null,
    // What stops the submit, shown beside the form: 'too-small', 'cannot-send', 'expired', 'failed'.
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
      this.chosenFile = file;
      this.problem = null;
      const reader = new FileReader();
      reader.onload = async (e) => {
        this.imagePreviewEl.src = e.target.result;
        // A file this browser cannot show cannot be cropped either: said before anything is sent.
        try {
          await this.imagePreviewEl.decode();
        } catch (error) {
          if (this.chosenFile === file) {
            this.clearPreview();
            this.problem = 'cannot-send';
          }
          return;
        }
        if (this.chosenFile !== file) return;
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
    // Readies the form: a photo larger than the largest image sent, or whose file would not fit the
    // body, goes as a smaller upright copy, its crop in the copy's pixels. False when it cannot go.
    async prepareSubmit() {
      if (!this.hasImageSelected) return true;
      if (!this.cropper) { this.problem = 'cannot-send'; return false; }
      const crop = this.updateCropData();
      if (!crop) return false;
      const limits = window.offerImageLimits;
      const file = this.chosenFile;
      const image = this.cropper.getImageData();
      const width = image.naturalWidth, height = image.naturalHeight;
      const budget = limits.maxBodyBytes - FORM_ROOM;
      const scale = Math.min(1, limits.maxEdge / Math.max(width, height));
      let sent = { file, width, height };
      if (scale < 1 || file.size > budget) {
        sent = await scaledImage(file, width, height, scale, budget);
        if (!sent) { this.problem = 'cannot-send'; return false; }
      }
      const fx = sent.width / width, fy = sent.height / height;
      const fitted = fittedCrop({ x: crop.x * fx, y: crop.y * fy, width: crop.width * fx, height: crop.height * fy },
        this.aspectRatio(), sent.width, sent.height);
      if (!fitted) { this.problem = 'too-small'; return false; }
      const files = new DataTransfer();
      files.items.add(sent.file);
      /** @type {HTMLInputElement} */ (document.getElementById('image-upload-input')).files = files.files;
      this.$refs.cropX.value = fitted.x;
      this.$refs.cropY.value = fitted.y;
      this.$refs.cropWidth.value = fitted.width;
      this.$refs.cropHeight.value = fitted.height;
      return true;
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
