(function () { function register() { Alpine.data('imageUploadHandler', function () {
  return {
    cropper: null,
    imagePreviewEl: null,
    hasImageSelected: false,
    aspectRatio() { return window.offerImageAspectRatio !== undefined ? window.offerImageAspectRatio : 16 / 9; },
    init() {
      this.imagePreviewEl = document.getElementById('image-preview-for-crop');
      if (!this.imagePreviewEl) console.error('[imageUploadHandler] no preview element');
    },
    clearPreview() {
      if (this.cropper) { this.cropper.destroy(); this.cropper = null; }
      this.imagePreviewEl.src = '';
      this.imagePreviewEl.classList.add('hidden');
    },
    handleFileSelect(event) {
      const file = event.target.files && event.target.files[0];
      if (!this.imagePreviewEl) { this.hasImageSelected = false; return; }
      if (!file || !file.type.startsWith('image/')) { this.clearPreview(); this.hasImageSelected = false; return; }
      this.hasImageSelected = true;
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
    updateCropData() {
      if (!this.cropper) return;
      const data = this.cropper.getData(true);
      this.$refs.cropX.value = data.x;
      this.$refs.cropY.value = data.y;
      this.$refs.cropWidth.value = data.width;
      this.$refs.cropHeight.value = data.height;
    },
    prepareSubmit() { this.updateCropData(); },
    isValid() { return true; },
  };
}); } if (window.Alpine) register(); else document.addEventListener('alpine:init', register); })();
